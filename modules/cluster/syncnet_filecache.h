// The file cache of the connection layer's file tasks: the first megabyte of recently sent files
// kept in memory, reloaded when the file changes on disk, at most 10 MiB in all.
#pragma once
#include <cstdint>

namespace vor::syncnet::filecache {

// Copies bytes [from, min(to, length)) of the file into buffer and their count into *read_out;
// false when the file cannot be loaded or read whole, is 4 GiB or larger, or an argument is NULL.
bool read(const char* path, uint32_t from, uint32_t to, void* buffer, uint32_t* read_out);

// Bytes held in memory by every cached file.
uint64_t total_bytes();

// Forgets every file (tests).
void reset_for_tests();

// Called between a load's fstat and its read when set (tests cut the file there).
extern void (*after_stat_for_tests)(const char* path);

}  // namespace vor::syncnet::filecache
