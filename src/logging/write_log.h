#pragma once

#include "platform/clock.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Room for the longest message a record holds: an access line of 1023 bytes.
inline constexpr std::size_t log_message_limit = 1023;
// "%4d/%02d/%02d %02d:%02d:%02d.%03d " takes 24 bytes for years up to 9999.
inline constexpr std::size_t log_record_size = 24 + log_message_limit + 2 + 1;

// Formats one record, "%4d/%02d/%02d %02d:%02d:%02d.%03d %s\r\n", into
// `record`. Returns its length without the terminator. A message longer than
// log_message_limit is cut.
std::size_t format_log_record(std::span<char> record, const platform::LocalTime& time,
                              std::string_view message);

// The place of a record in the log's order, given when it is posted.
using LogRecordNumber = std::uint64_t;

// Appends one time-stamped record to the log file `path`, flushed to disk
// before it returns, and then renames the file to `path`.old when its size
// before writing was greater than `switch_bytes`. All writers of the process
// are serialised, so no record is lost to contention; records written at the
// same time share one open, write and flush.
void write_log_to(const char* path, std::uint32_t switch_bytes, std::string_view message);

// The two halves of write_log_to, for a caller that fixes the order of its
// records under a lock of its own but should not hold that lock while the disk
// flushes: post_log_to stamps the record and gives it its place, and
// wait_for_log returns once that record is on disk (or dropped, as write_log_to
// would drop it). `path` must stay valid until the record is written.
LogRecordNumber post_log_to(const char* path, std::uint32_t switch_bytes, std::string_view message);
void wait_for_log(LogRecordNumber record);

// At most this many records wait to be written; posting never waits for room
// itself, so that it may happen under a lock, and wait_for_log_room keeps the
// queue within the bound plus one record for each poster in between.
inline constexpr std::size_t log_queue_limit = 4096;

// Returns once fewer than log_queue_limit records wait, writing them on this
// thread when nobody else is. Called before the lock under which a record is
// posted, never under one that a writer of the log takes.
void wait_for_log_room();

// For a poster that does not wait for its record: sees that every record
// posted so far is written within the gathering window. When nobody writes
// the log, this thread does, until none is pending, letting the records of a
// few milliseconds gather for each flush; otherwise it returns at once and
// the one writing takes them too.
void write_log_soon();

// Returns once every record posted so far is on disk (or dropped).
void wait_for_posted_log();

// A log that cannot be written is said on the console once per episode, when
// its records begin to be dropped. The settings' warnings at start have said
// so already: the episode that starts with the server is not said again.
void log_unwritable_told();

// write_log_to and post_log_to with LOGNAME and the rotation limit of the
// process's settings.
void write_log(std::string_view message);
LogRecordNumber post_log(std::string_view message);
