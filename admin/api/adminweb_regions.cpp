// The "black2" commands (the region black list and the transparent-proxy switch) and the
// "white2" commands (the free-text white list exempting addresses from region blocking).
#include <array>
#include <string>

#include "adminweb_commands.h"
#include "adminweb_internal.h"
#include "policydb.h"

namespace vor::adminweb {
namespace {

// Echo, "Return", then the members the rules store appends.
void reply_list(const Request& r, uint8_t (*getlist)(wtb*)) {
  // Read access is enough for list and query.
  if (const uint32_t error = check_session(r, Access::kRead)) return reply_error(r.sid, r.params, error);
  // An empty text buffer created with 4096; getlist appends the members to it.
  wtb* members = wtb_make("", 4096);
  getlist(members);
  const char* text = members ? wtb_GetTextString(members) : nullptr;
  Body body(r.params, true);
  // With no buffer or no text, an empty line is sent.
  body.raw_line(text ? text : "");
  // Freed only after raw_line has used text, which belongs to the buffer.
  wtb_free(members);
  reply_text(r.sid, r.request, body.finish().c_str());
}

void black_list(const Request& r) { reply_list(r, policydb_black2_getlist); }
void white_list(const Request& r) { reply_list(r, policydb_white2_getlist); }

void black_modify(const Request& r) {
  const char* block = param(r, "Block");
  // Block is required and checked before the session; any nonzero number passes 1, anything else
  // 0.
  if (!block) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  const char* region = param(r, "Region");
  // A missing Region and a refused change both give 41.
  if (!region || !policydb_black2_modify(region, number(block) != 0 ? 1 : 0)) return reply_error(r.sid, r.params, 41);
  Body body(r.params, true);
  body.text("Region", region).text("Block", block);
  reply_text(r.sid, r.request, body.finish().c_str());
}

void white_modify(const Request& r) {
  const char* text = param(r, "White2ListContent");
  if (!text) return reply_error(r.sid, r.params, 23);
  if (const uint32_t error = check_session(r, Access::kChange)) return reply_error(r.sid, r.params, error);
  // A refused list text gives 23, the same error as a missing one.
  if (!policydb_white2_modify(text)) return reply_error(r.sid, r.params, 23);
  reply_true(r.sid, r.params);
}

// list and query map to the same handler in both tables.
constexpr std::array<Command, 3> kBlack2Commands{
    Command{"list", black_list, 0}, Command{"query", black_list, 0}, Command{"modify", black_modify, 0}};
constexpr std::array<Command, 3> kWhite2Commands{
    Command{"list", white_list, 0}, Command{"query", white_list, 0}, Command{"modify", white_modify, 0}};

}  // namespace

std::span<const Command> black2_commands() { return kBlack2Commands; }
std::span<const Command> white2_commands() { return kWhite2Commands; }

}  // namespace vor::adminweb
