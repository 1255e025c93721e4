#include "logging/write_log.h"

#include "common/blocking.h"
#include "common/deadline.h"
#include "common/fixed_text.h"
#include "platform/console.h"
#include "platform/file.h"
#include "startup/server_settings.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The rotated file's name: the log's path and ".old". LOGNAME holds at most 127
// bytes, so 255 and the terminator always hold it.
constexpr std::size_t rotated_name_size = 256;

// How long a record left to the leader may wait for others to share its flush,
// and how many records end that wait at once. Nobody is kept waiting by it:
// the reply is complete before its record is posted, its slot is back, and
// every wait for the disk (a writer's own, or one for room) ends it.
constexpr auto gather_window = std::chrono::milliseconds(3);
constexpr std::size_t gather_limit = 64;

// A record posted and not yet on disk.
struct PendingRecord {
    const char* path;
    std::uint32_t switch_bytes;
    std::size_t length;
    std::array<char, log_record_size> text;
};

// Every writer of the log file in this process goes through this queue, the
// banners, the texts written before a fatal stop and the access lines alike.
// A record's place is fixed when it is posted; one writer at a time, the
// leader, then takes every record posted so far and writes them in that order
// with one open, write and flush per file, while later records gather for the
// next round. So a flush that costs a disk round trip is shared by everyone
// who posted during the previous one, and no record is lost to contention.
//
// A writer either waits for its record or leaves it to the leader and goes
// on (write_log_soon). Since a record left behind has nobody waiting for it,
// the leader keeps writing rounds until nothing is pending, and while nobody
// waits it lets the records of a short window gather first: on a disk where
// a flush costs a round trip, one flush for many records is the difference.
struct LogQueue {
    std::mutex mutex;
    // Guarded by `mutex`: records [done, posted) are pending, those of the
    // leader's round first, then those in `waiting`.
    std::vector<PendingRecord> waiting;
    LogRecordNumber posted = 0;
    LogRecordNumber done = 0;
    // Someone leads the rounds, gathering or writing; only the leader writes,
    // so the records reach the file in their order. `round_written` is
    // notified when a round ends.
    bool leader_writing = false;
    std::condition_variable round_written;
    // When the oldest record in `waiting` was posted.
    Deadline oldest_waiting = no_deadline;
    // Waits for the disk in progress; while there is one, nothing gathers.
    int hurry = 0;
    // The leader sleeps on it while records gather.
    std::condition_variable gathered;
    // The writer of record r sleeps on wake[r % wake_count], so that a round's
    // end wakes mostly those it concerns. The conditions live as long as the
    // process, so a leader may notify them after it has let go of `mutex`:
    // a woken writer then finds the mutex free instead of blocking on it.
    static constexpr std::size_t wake_count = 64;
    std::array<std::condition_variable, wake_count> wake;
    // Touched only by the leader; kept to reuse their room.
    std::vector<PendingRecord> round;
    std::vector<char> buffer;
};

std::condition_variable& wake_of(LogQueue& queue, LogRecordNumber record) {
    return queue.wake[record % LogQueue::wake_count];
}

// Wakes the writers of records [first, done), now on disk. Called after the
// queue's mutex has been let go; every sleeper checks its own state again.
void wake_after_round(LogQueue& queue, LogRecordNumber first, LogRecordNumber done) {
    if (done - first >= LogQueue::wake_count) {
        for (auto& wake : queue.wake)
            wake.notify_all();
        return;
    }
    for (LogRecordNumber record = first; record < done; ++record)
        wake_of(queue, record).notify_all();
}

LogQueue& log_queue() {
    static LogQueue queue;
    return queue;
}

void rotate(const char* path) {
    std::array<char, rotated_name_size> rotated_name{};
    // A cut name would rename the log onto some other file; keep it growing
    // instead.
    if (!format_into(rotated_name, "%s.old", path))
        return;
    // The rename does not replace an existing file on every platform.
    (void)platform::remove_file(rotated_name.data());
    (void)platform::rename_file(path, rotated_name.data());
}

} // namespace

std::size_t format_log_record(std::span<char> record, const platform::LocalTime& time,
                              std::string_view message) {
    constexpr std::string_view line_end = "\r\n";
    if (record.empty())
        return 0;
    const int fields[] = {time.year,   time.month,  time.day,        time.hour,
                          time.minute, time.second, time.millisecond};
    if (std::all_of(std::begin(fields), std::end(fields), [](int field) { return field >= 0; })) {
        auto number = [](int field, std::size_t width, char pad = '0') {
            return DecimalText(static_cast<unsigned>(field), width, pad);
        };
        (void)compose_into(record, {number(time.year, 4, ' '), "/", number(time.month, 2), "/",
                                    number(time.day, 2), " ", number(time.hour, 2), ":",
                                    number(time.minute, 2), ":", number(time.second, 2), ".",
                                    number(time.millisecond, 3), " "});
    } else {
        (void)format_into(record, "%4d/%02d/%02d %02d:%02d:%02d.%03d ", time.year, time.month,
                          time.day, time.hour, time.minute, time.second, time.millisecond);
    }
    std::size_t length = text_of(record).size();

    // The message is a text: like the record's "%s", it ends at its first NUL.
    if (const void* nul = std::memchr(message.data(), '\0', message.size()))
        message = message.substr(0, static_cast<const char*>(nul) - message.data());
    if (message.size() > log_message_limit)
        message = message.substr(0, log_message_limit);
    // Cut the message, never the line end, when the area is smaller than a
    // full record.
    std::size_t room = record.size() - 1 - length;
    if (room < line_end.size())
        return length;
    if (message.size() > room - line_end.size())
        message = message.substr(0, room - line_end.size());

    std::memcpy(record.data() + length, message.data(), message.size());
    length += message.size();
    std::memcpy(record.data() + length, line_end.data(), line_end.size());
    length += line_end.size();
    record[length] = '\0';
    return length;
}

namespace {

bool same_file(const PendingRecord& first, const PendingRecord& next) {
    return first.switch_bytes == next.switch_bytes && std::strcmp(first.path, next.path) == 0;
}

// Whether the log's writes fail, and how: told on the console once per
// episode, when it begins, since every record in it is dropped without a
// trace in the log itself. Touched only by the writer of the round in
// progress (rounds never overlap).
enum class LogTrouble {
    none,
    cannot_open, // the file cannot be opened, or is no file (a FIFO, a socket)
    cannot_grow, // a write failed: a full disk, a file size limit, a device
};
LogTrouble log_trouble = LogTrouble::none;

void note_log_trouble(const char* path, LogTrouble trouble) {
    if (trouble == log_trouble)
        return;
    log_trouble = trouble;
    std::string name(path);
    switch (trouble) {
    case LogTrouble::none:
        return;
    case LogTrouble::cannot_open:
        if (name.empty()) {
            platform::console_write_line(
                "httpd: no log is named (LOGNAME is empty); every record is "
                "dropped\n");
            return;
        }
        platform::console_write_line(
            "httpd: the log " + name + " cannot be written (" +
            platform::log_file_problem(path).value_or("it is no regular file") +
            "); its records are dropped until it can be\n");
        return;
    case LogTrouble::cannot_grow:
        platform::console_write_line(
            "httpd: the log " + name +
            " cannot grow (a full disk or a file size limit); records that do "
            "not fit are dropped\n");
        return;
    }
}

} // namespace

void log_unwritable_told() {
    LogQueue& queue = log_queue();
    std::lock_guard lock(queue.mutex);
    log_trouble = LogTrouble::cannot_open;
}

namespace {

// Writes `records` in their order. Records for one file share an open, one
// write and one flush, up to the record whose size before writing is over the
// limit: that record is the last one of the file, which is then rotated, so
// the files end exactly where record-by-record writing would have ended them.
// Each group is written, cut back and rotated under one hold of the file, so
// that the server processes that share the log never tear, glue or lose each
// other's records.
void write_records(std::span<const PendingRecord> records, std::vector<char>& buffer) {
    std::size_t next = 0;
    while (next < records.size()) {
        const PendingRecord& first = records[next];
        platform::LogFile file = platform::LogFile::open(first.path);
        std::optional<std::uint64_t> size = file.valid() ? file.size() : std::nullopt;
        if (!size) {
            // Dropped, as a record that finds no file is; the next one tries anew.
            file = platform::LogFile();
            note_log_trouble(first.path, LogTrouble::cannot_open);
            ++next;
            continue;
        }
        buffer.clear();
        const std::size_t group_start = next;
        const std::uint64_t size_before = *size;
        bool rotate_after = false;
        // The size is compared in full: a log of 4 GiB or more taken as 32
        // bits would look small and never be rotated again.
        while (next < records.size() && same_file(first, records[next]) && !rotate_after) {
            const PendingRecord& record = records[next++];
            rotate_after = *size > record.switch_bytes;
            buffer.insert(buffer.end(), record.text.data(), record.text.data() + record.length);
            *size += record.length;
        }
        std::size_t written = file.append(buffer);
        bool whole = written == buffer.size();
        if (!whole) {
            // A record is whole or absent: those that went in whole stay, the
            // torn rest is cut away, so that no record is ever glued onto a
            // fragment, and the rest are tried one by one, as a smaller one
            // may still fit. The hold keeps other processes out, so the file
            // ends where this one's writes left it.
            std::size_t i = group_start;
            std::uint64_t kept = 0;
            for (; i < next && kept + records[i].length <= written; ++i)
                kept += records[i].length;
            (void)file.cut(size_before + kept);
            for (++i; i < next; ++i) {
                const PendingRecord& record = records[i];
                if (file.append({record.text.data(), record.length}) == record.length)
                    kept += record.length;
                else
                    (void)file.cut(size_before + kept);
            }
        }
        if (rotate_after) {
            // The rotated file is closed before another process can rotate
            // again: on Windows a file removed while some handle is open
            // keeps its name until that handle is closed, and the rename onto
            // that name would fail.
            (void)file.flush();
            rotate(first.path);
        } else {
            // Otherwise the flush keeps nobody else waiting, where the
            // platform lets the hold end before the close.
            file.end_hold();
            (void)file.flush();
        }
        // Let go before the console is written to, which may block.
        file = platform::LogFile();
        note_log_trouble(first.path, whole ? LogTrouble::none : LogTrouble::cannot_grow);
    }
}

} // namespace

LogRecordNumber post_log_to(const char* path, std::uint32_t switch_bytes,
                            std::string_view message) {
    LogQueue& queue = log_queue();
    std::lock_guard lock(queue.mutex);
    if (queue.waiting.empty())
        queue.oldest_waiting = Clock::now();
    PendingRecord& record = queue.waiting.emplace_back();
    record.path = path;
    record.switch_bytes = switch_bytes;
    // Stamped in the order of posting, so the stamps in the file never go
    // back; the write follows within one flush.
    record.length = format_log_record(record.text, platform::local_time(), message);
    if (queue.waiting.size() == gather_limit)
        queue.gathered.notify_one();
    return queue.posted++;
}

namespace {

// Writes every record waiting, as one round. Called by the leader with `lock`
// held on the queue's mutex and records waiting; returns with it held again.
void write_round(LogQueue& queue, std::unique_lock<std::mutex>& lock) {
    queue.round.clear();
    queue.round.swap(queue.waiting);
    lock.unlock();
    write_records(queue.round, queue.buffer);
    lock.lock();
    LogRecordNumber first = queue.done;
    queue.done += queue.round.size();
    LogRecordNumber done = queue.done;
    lock.unlock();
    queue.round_written.notify_all();
    wake_after_round(queue, first, done);
    lock.lock();
}

// Leads rounds until no record is pending. Called with `lock` held on the
// queue's mutex and no leader writing; returns with it held again.
void lead_rounds(LogQueue& queue, std::unique_lock<std::mutex>& lock) {
    queue.leader_writing = true;
    // The rounds wait for the disk. The hook may take other locks, so it runs
    // with the queue's mutex let go; nobody else leads meanwhile.
    lock.unlock();
    about_to_block();
    lock.lock();
    while (queue.posted > queue.done) {
        if (queue.hurry == 0 && queue.waiting.size() < gather_limit)
            queue.gathered.wait_until(lock, queue.oldest_waiting + gather_window, [&] {
                return queue.hurry > 0 || queue.waiting.size() >= gather_limit;
            });
        write_round(queue, lock);
    }
    queue.leader_writing = false;
}

} // namespace

void wait_for_log(LogRecordNumber record) {
    LogQueue& queue = log_queue();
    std::unique_lock lock(queue.mutex);
    if (queue.done > record)
        return;
    ++queue.hurry;
    queue.gathered.notify_one();
    while (queue.done <= record) {
        if (queue.leader_writing)
            wake_of(queue, record).wait(lock);
        else
            lead_rounds(queue, lock);
    }
    --queue.hurry;
}

void wait_for_log_room() {
    LogQueue& queue = log_queue();
    std::unique_lock lock(queue.mutex);
    if (queue.waiting.size() < log_queue_limit)
        return;
    // Whoever waits for room waits for the disk: nothing gathers meanwhile.
    ++queue.hurry;
    queue.gathered.notify_one();
    while (queue.waiting.size() >= log_queue_limit) {
        if (queue.leader_writing)
            queue.round_written.wait(lock);
        else
            lead_rounds(queue, lock);
    }
    --queue.hurry;
}

void write_log_soon() {
    LogQueue& queue = log_queue();
    std::unique_lock lock(queue.mutex);
    // A leader looks for pending records again after each round, under the
    // mutex, so a record posted before this look is never left behind.
    if (queue.leader_writing || queue.posted == queue.done)
        return;
    lead_rounds(queue, lock);
}

void wait_for_posted_log() {
    LogRecordNumber posted = 0;
    {
        LogQueue& queue = log_queue();
        std::lock_guard lock(queue.mutex);
        if (queue.posted == queue.done)
            return;
        posted = queue.posted;
    }
    wait_for_log(posted - 1);
}

void write_log_to(const char* path, std::uint32_t switch_bytes, std::string_view message) {
    wait_for_log_room();
    wait_for_log(post_log_to(path, switch_bytes, message));
}

void write_log(std::string_view message) {
    const ServerSettings& settings = server_settings();
    write_log_to(settings.LOGNAME.data(), settings.log_switch_bytes, message);
}

LogRecordNumber post_log(std::string_view message) {
    const ServerSettings& settings = server_settings();
    return post_log_to(settings.LOGNAME.data(), settings.log_switch_bytes, message);
}
