/*
 * Writes an x86-64 ELF core file of a crashed process from its /proc maps, its threads' registers
 * and a callback that reads its memory. write_core splits each mapping into segments with plan and
 * ranks them by priority: stack, vdso, ELF header page, then private data. It spends the max_bytes
 * budget on them in that order, in whole pages. Unreadable or never-touched mappings get a program
 * header but no contents. The note segment holds one NT_PRSTATUS per thread, with the crashing
 * thread first, then NT_PRPSINFO and NT_AUXV. other_threads comes from stop_other_threads, whose
 * threads stay stopped until release_threads.
 */
#include "fp_core.h"

#include <elf.h>
#include <fcntl.h>
#include <dirent.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <sys/user.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace vor::faultpost {
namespace {

// Segment file sizes and the offset of the first load segment are whole multiples of this page
// size.
constexpr uint64_t kPage = 4096;

// What of a mapping goes into the core, most needed first.
enum Priority { kStack = 0, kVdso = 1, kElfHead = 2, kWritable = 3, kNone = 4 };

// One future PT_LOAD header: wanted is what plan asks for, and file_size is what the budget
// grants. file_size is always a page multiple no larger than wanted, and it stays 0 for kNone.
struct Segment {
  uint64_t start, end;
  uint32_t flags;
  uint64_t wanted;  // bytes of contents to write from start
  Priority priority;
  uint64_t file_size = 0;
};

uint32_t perms_of(const Mapping& m) {
  uint32_t f = 0;
  if (m.perms.find('r') != std::string::npos) f |= PF_R;
  if (m.perms.find('w') != std::string::npos) f |= PF_W;
  if (m.perms.find('x') != std::string::npos) f |= PF_X;
  return f;
}

// True only when the file begins with the four ELF magic bytes; a file that cannot be read gives
// false.
bool starts_elf(const std::string& path) {
  char magic[4] = {};
  std::ifstream in(path, std::ios::binary);
  return in.read(magic, 4) && memcmp(magic, ELFMAG, 4) == 0;
}

// Resident kilobytes of each mapping by its start: a mapping never touched has nothing to show
// (the sanitizer runtimes reserve terabytes that way).
std::map<uint64_t, uint64_t> resident_kib(pid_t pid) {
  // In smaps each address-range header line is followed by its Rss line, so remembering the last
  // start ties each Rss value to its mapping.
  std::map<uint64_t, uint64_t> rss;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  uint64_t start = 0;
  for (std::string line; std::getline(in, line);) {
    unsigned long long a = 0, b = 0, kib = 0;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%llx %7s", &a, &b, perms) == 3) {
      start = a;
    } else if (sscanf(line.c_str(), "Rss: %llu kB", &kib) == 1) {
      rss[start] = kib;
    }
  }
  return rss;
}

// The stack pointer inside m, if a thread's is there.
const uint64_t* stack_pointer_in(const Mapping& m, const std::vector<uint64_t>& sps) {
  for (const auto& sp : sps)
    if (sp >= m.start && sp < m.end) return &sp;
  return nullptr;
}

// The segments of one mapping: a thread's stack splits at its stack pointer, since only the part
// above it is in use (the red zone below it included).
std::vector<Segment> plan(const Mapping& m, const std::vector<uint64_t>& sps) {
  const uint32_t flags = perms_of(m);
  const uint64_t size = m.end - m.start;
  // A mapping without read permission still gets a header, but no contents.
  if (!(flags & PF_R)) return {Segment{m.start, m.end, flags, 0, kNone}};
  if (const uint64_t* sp = stack_pointer_in(m, sps)) {
    // Example: sp 0x7ffd1234 minus 128 is 0x7ffd11b4, which rounds down to 0x7ffd1000; the part of
    // the mapping below that address is kept empty. The max keeps low inside the mapping.
    const uint64_t low = std::max(m.start, (*sp - 128) / kPage * kPage);
    std::vector<Segment> parts;
    if (low > m.start) parts.push_back(Segment{m.start, low, flags, 0, kNone});
    parts.push_back(Segment{low, m.end, flags, m.end - low, kStack});
    return parts;
  }
  // A stack mapping that holds none of the known stack pointers is kept whole.
  if (m.path == "[stack]" || m.path.rfind("[stack:", 0) == 0) return {Segment{m.start, m.end, flags, size, kStack}};
  if (m.path == "[vdso]") return {Segment{m.start, m.end, flags, size, kVdso}};
  // The excluded case, a read-only mapping of a file from offset 0, falls through to the
  // ELF-header check below.
  if (!(flags & PF_X) && m.perms.find('p') != std::string::npos &&
      !(m.offset == 0 && !m.path.empty() && m.path[0] == '/' && !(flags & PF_W))) {
    // Private data, also what was made read-only after relocation (the dynamic section that
    // tells gdb which libraries were loaded).
    return {Segment{m.start, m.end, flags, size, kWritable}};
  }
  // Only the first page is kept, or the whole mapping when it is smaller than a page.
  if (!m.path.empty() && m.path[0] == '/' && m.offset == 0 && starts_elf(m.path))
    return {Segment{m.start, m.end, flags, std::min(size, kPage), kElfHead}};
  return {Segment{m.start, m.end, flags, 0, kNone}};
}

// Builds one note: the header, the name "CORE" with its NUL (namesz 5) padded to 8 bytes, then the
// descriptor padded to a multiple of 4. A 10-byte descriptor, for example, gets 2 zero bytes.
void note(std::string* out, uint32_t type, const void* desc, size_t size) {
  const char name[8] = "CORE";
  Elf64_Nhdr h{5, static_cast<Elf64_Word>(size), type};
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  out->append(name, 8);  // "CORE\0" padded to 4 bytes
  out->append(static_cast<const char*>(desc), size);
  out->append((4 - size % 4) % 4, '\0');
}

// The thread's registers as the kernel's core notes hold them.
user_regs_struct registers_of(const ucontext_t& uc) {
  const greg_t* g = uc.uc_mcontext.gregs;
  user_regs_struct r{};
  r.r15 = g[REG_R15]; r.r14 = g[REG_R14]; r.r13 = g[REG_R13]; r.r12 = g[REG_R12];
  r.rbp = g[REG_RBP]; r.rbx = g[REG_RBX]; r.r11 = g[REG_R11]; r.r10 = g[REG_R10];
  r.r9 = g[REG_R9]; r.r8 = g[REG_R8]; r.rax = g[REG_RAX]; r.rcx = g[REG_RCX];
  r.rdx = g[REG_RDX]; r.rsi = g[REG_RSI]; r.rdi = g[REG_RDI]; r.orig_rax = ~0ull;
  // cs is the low 16 bits of the packed CSGSFS slot, and orig_rax is set to all ones.
  r.rip = g[REG_RIP]; r.cs = g[REG_CSGSFS] & 0xffff; r.eflags = g[REG_EFL];
  r.rsp = g[REG_RSP]; r.ss = 0x2b;
  return r;
}

void thread_note(std::string* notes, pid_t pid, pid_t tid, int signal, const user_regs_struct& regs) {
  elf_prstatus st{};
  st.pr_pid = tid;
  st.pr_pgrp = pid;
  st.pr_cursig = static_cast<short>(signal);
  st.pr_info.si_signo = signal;
  // The memcpy below relies on both register layouts having the same size; the build fails if they
  // do not.
  static_assert(sizeof regs == sizeof st.pr_reg);
  memcpy(&st.pr_reg, &regs, sizeof regs);
  note(notes, NT_PRSTATUS, &st, sizeof st);
}

std::string notes_of(const CoreInput& in) {
  std::string notes;
  // The crashing thread first: gdb shows the first thread of a core.
  if (in.context) thread_note(&notes, in.pid, in.tid, in.signal, registers_of(*in.context));
  // Every thread carries the signal, as the kernel writes it (gdb reads it from the last one).
  for (const auto& [tid, regs] : in.other_threads) thread_note(&notes, in.pid, tid, in.signal, regs);
  elf_prpsinfo ps{};
  ps.pr_pid = in.pid;
  std::ifstream comm("/proc/" + std::to_string(in.pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  // The struct starts zeroed and at most size-1 bytes are copied, so both fields stay
  // NUL-terminated; the comm name fills both.
  strncpy(ps.pr_fname, name.c_str(), sizeof ps.pr_fname - 1);
  strncpy(ps.pr_psargs, name.c_str(), sizeof ps.pr_psargs - 1);
  note(&notes, NT_PRPSINFO, &ps, sizeof ps);
  // The auxiliary vector tells gdb where a position-independent program was loaded.
  std::ifstream auxv("/proc/" + std::to_string(in.pid) + "/auxv", std::ios::binary);
  std::stringstream a;
  a << auxv.rdbuf();
  // When auxv cannot be read, it yields no bytes and the NT_AUXV note is left out.
  if (!a.str().empty()) note(&notes, NT_AUXV, a.str().data(), a.str().size());
  return notes;
}

// Continues after short writes; an error or a write of zero bytes returns false.
bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The mapping's first size bytes, zeros where the process's memory cannot be read.
bool copy_memory(int fd, uint64_t start, uint64_t size, const ReadMemory& read) {
  // One 1 MiB buffer is reused for every chunk. Bytes that cannot be read are written as zeros, so
  // the file still matches the offsets in the headers.
  std::vector<char> chunk(1 << 20);
  for (uint64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), size - at));
    const size_t got = read(start + at, chunk.data(), n);
    if (got < n) std::fill(chunk.begin() + static_cast<long>(got), chunk.begin() + static_cast<long>(n), 0);
    if (!write_all(fd, chunk.data(), n)) return false;
    at += n;
  }
  return true;
}

}  // namespace

// Seizes each task, interrupts it, waits for the stop and reads its registers. A thread that fails
// any step after the seize is detached and left out. The "." and ".." entries parse as 0 and are
// skipped, and at most 4096 threads are kept.
std::vector<std::pair<pid_t, user_regs_struct>> stop_other_threads(pid_t pid, pid_t crashing) {
  std::vector<std::pair<pid_t, user_regs_struct>> stopped;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (!dir) return stopped;
  while (dirent* e = readdir(dir)) {
    const pid_t tid = static_cast<pid_t>(atoi(e->d_name));
    if (tid <= 0 || tid == crashing || stopped.size() >= 4096) continue;
    if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
    int status = 0;
    user_regs_struct regs{};
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0 || waitpid(tid, &status, __WALL) != tid ||
        ptrace(PTRACE_GETREGS, tid, nullptr, &regs) != 0) {
      ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      continue;
    }
    stopped.emplace_back(tid, regs);
  }
  closedir(dir);
  return stopped;
}

void release_threads(const std::vector<std::pair<pid_t, user_regs_struct>>& threads) {
  // Detaching lets each stopped thread run again.
  for (const auto& t : threads) ptrace(PTRACE_DETACH, t.first, nullptr, nullptr);
}

bool write_core(const std::string& path, const CoreInput& in, const ReadMemory& read) {
  std::vector<uint64_t> sps;
  if (in.context) sps.push_back(static_cast<uint64_t>(in.context->uc_mcontext.gregs[REG_RSP]));
  for (const auto& t : in.other_threads) sps.push_back(t.second.rsp);
  const auto rss = resident_kib(in.pid);
  std::vector<Segment> segments;
  for (const auto& m : in.maps) {
    // [vsyscall] is left out entirely, with no header at all.
    if (m.path == "[vsyscall]") continue;
    const auto r = rss.find(m.start);
    for (Segment& part : plan(m, sps)) {
      // A mapping whose Rss is 0 is demoted to kNone. One missing from smaps keeps its planned
      // priority.
      if (r != rss.end() && r->second == 0) part.priority = kNone;
      segments.push_back(part);
    }
  }

  // Fill the budget by priority, the smaller mappings first within one.
  std::vector<Segment*> order;
  for (auto& s : segments) order.push_back(&s);
  // stable_sort keeps maps order among equal keys, while segments itself stays in maps order for
  // the headers.
  std::stable_sort(order.begin(), order.end(), [](const Segment* a, const Segment* b) {
    return a->priority != b->priority ? a->priority < b->priority : a->wanted < b->wanted;
  });
  uint64_t budget = in.max_bytes;
  for (Segment* s : order) {
    // kNone sorts last, so the loop stops there. Example: with a budget of 10000, a stack wanting
    // 8192 gets 8192, and the next segment wanting 4096 gets min(4096, 1808) rounded down, which
    // is 0.
    if (s->priority == kNone) break;
    s->file_size = std::min(s->wanted, budget) / kPage * kPage;
    budget -= s->file_size;
  }

  const std::string notes = notes_of(in);
  // One PT_NOTE header plus one PT_LOAD header per segment.
  const size_t phnum = segments.size() + 1;
  uint64_t offset = sizeof(Elf64_Ehdr) + phnum * sizeof(Elf64_Phdr);
  std::vector<Elf64_Phdr> headers;
  headers.push_back(Elf64_Phdr{PT_NOTE, 0, offset, 0, 0, notes.size(), 0, 4});
  // The notes follow the headers directly. The first load segment starts at the next page
  // boundary, and each later one follows the previous with no gap.
  offset = (offset + notes.size() + kPage - 1) / kPage * kPage;
  for (const auto& s : segments) {
    headers.push_back(Elf64_Phdr{PT_LOAD, s.flags, offset, s.start, 0, s.file_size, s.end - s.start, kPage});
    offset += s.file_size;
  }

  Elf64_Ehdr eh{};
  memcpy(eh.e_ident, ELFMAG, SELFMAG);
  eh.e_ident[EI_CLASS] = ELFCLASS64;
  eh.e_ident[EI_DATA] = ELFDATA2LSB;
  eh.e_ident[EI_VERSION] = EV_CURRENT;
  eh.e_ident[EI_OSABI] = ELFOSABI_NONE;
  eh.e_type = ET_CORE;
  eh.e_machine = EM_X86_64;
  eh.e_version = EV_CURRENT;
  eh.e_phoff = sizeof eh;
  eh.e_ehsize = sizeof eh;
  eh.e_phentsize = sizeof(Elf64_Phdr);
  eh.e_phnum = static_cast<Elf64_Half>(phnum);

  // The file is created owner-only (0600) and truncated if it already exists.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, &eh, sizeof eh) &&
            write_all(fd, headers.data(), headers.size() * sizeof(Elf64_Phdr)) &&
            write_all(fd, notes.data(), notes.size());
  // Zero bytes between the end of the notes and the first load offset; there are none when there
  // are no segments.
  const uint64_t pad = headers.size() > 1 ? headers[1].p_offset - (headers[0].p_offset + notes.size()) : 0;
  ok = ok && write_all(fd, std::string(pad, '\0').data(), pad);
  // Contents are written in maps order, the same order in which the header offsets were assigned,
  // not in priority order.
  for (size_t i = 0; ok && i < segments.size(); ++i)
    ok = copy_memory(fd, segments[i].start, segments[i].file_size, read);
  close(fd);
  return ok;
}

}  // namespace vor::faultpost
