// power_loss_platform.cc - the power-loss simulation of power_loss_platform.h.
// The simulation writes the surviving contents straight through POSIX calls:
// after the power loss nothing of the engine's own path may run.
#include "io/power_loss_platform.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ndx {
namespace {

std::vector<unsigned char> contents_of(const std::string& path) {
    std::vector<unsigned char> out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

// Opens without O_CREAT, so a path that no longer exists stays absent instead of being brought
// back.
void put_contents(const std::string& path, const std::vector<unsigned char>& bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::size_t at = 0;
    while (at < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    // The live file may be longer than what survived, since it also received the lost writes; this
    // cuts that tail off. A failure aborts, so the process cannot end with status 0 over a file of
    // the wrong length.
    if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) std::abort();
    ::close(fd);
}

// Replays one change on an in-memory copy of a file. For a truncate, offset is the new length, and
// growing fills with zeros.
void apply(std::vector<unsigned char>& c, std::int64_t offset, const unsigned char* bytes,
           std::size_t n, bool truncate) {
    if (truncate) {
        c.resize(static_cast<std::size_t>(offset));
        return;
    }
    const std::size_t end = static_cast<std::size_t>(offset) + n;
    // A kept write may lie past the end because an earlier one was lost: with 1024 durable bytes,
    // a lost write at 1024 and a kept 512-byte write at 1536, the copy grows to 2048 and bytes
    // 1024 to 1535 read as zero.
    if (c.size() < end) c.resize(end);
    std::memcpy(c.data() + offset, bytes, n);
}

}  // namespace

void PowerLossPlatform::lose_power_at(int n, std::function<void()> after) {
    // Stored as an absolute count: after 10 writes, n = 3 gives 13. Zero or less disarms the
    // trigger.
    trigger_ = n > 0 ? writes_ + n : 0;
    after_ = std::move(after);
}

void PowerLossPlatform::track(int handle, const char* path) {
    if (handle < 0) return;
    paths_[handle] = path;
    // Contents are read only the first time a path is seen. Reading them again on a later open
    // would take writes still pending for durable ones.
    if (files_.count(path) == 0) files_[path].durable = contents_of(path);
}

int PowerLossPlatform::open(const char* path, bool write, Share share) {
    int h = base_.open(path, write, share);
    track(h, path);
    return h;
}

int PowerLossPlatform::create(const char* path) {
    int h = base_.create(path);
    track(h, path);
    return h;
}

int PowerLossPlatform::open_side(const char* path, bool create, bool* created) {
    int h = base_.open_side(path, create, created);
    track(h, path);
    return h;
}

bool PowerLossPlatform::close(int handle) {
    paths_.erase(handle);  // what it wrote stays unsynced
    return base_.close(handle);
}

bool PowerLossPlatform::remove(const char* path) {
    bool ok = base_.remove(path);
    if (ok) files_.erase(path);
    return ok;
}

void PowerLossPlatform::note(int handle, Change c) {
    auto it = paths_.find(handle);

    if (it != paths_.end()) files_[it->second].pending.push_back(std::move(c));
    // Tested after the change is recorded, so the triggering write can itself be lost, kept or
    // torn.
    if (trigger_ != 0 && writes_ >= trigger_) lose_power();
}

IoResult PowerLossPlatform::write(int handle, const void* buffer, std::size_t n, std::int64_t offset) {
    ++writes_;
    IoResult r = base_.write(handle, buffer, n, offset);
    const auto* b = static_cast<const unsigned char*>(buffer);
    Change c{offset, {}, false};
    // Only the bytes the base reports as written are recorded, so a short write is replayed short.
    // A failed one still counts towards the trigger.
    if (r.error == IoError::none) c.bytes.assign(b, b + r.bytes);
    note(handle, std::move(c));
    return r;
}

bool PowerLossPlatform::truncate(int handle, std::int64_t length) {
    ++writes_;
    bool ok = base_.truncate(handle, length);
    note(handle, ok ? Change{length, {}, true} : Change{0, {}, false});
    return ok;
}

bool PowerLossPlatform::sync(int handle) {
    if (!base_.sync(handle)) return false;
    auto it = paths_.find(handle);
    if (it != paths_.end()) {
        Tracked& t = files_[it->second];
        // Pending changes belong to the path, so this also folds in those made through other
        // handles, including closed ones.
        for (const Change& c : t.pending) apply(t.durable, c.offset, c.bytes.data(), c.bytes.size(), c.truncate);
        t.pending.clear();
    }
    ++syncs_;
    return true;
}

void PowerLossPlatform::lose_power() {
    // Which unsynced writes survive, and which one of them is torn.
    std::vector<std::pair<const std::string*, std::size_t>> kept_writes;
    std::map<std::string, std::vector<bool>> kept;
    for (auto& [path, t] : files_) {
        std::vector<bool>& k = kept[path];
        for (std::size_t i = 0; i < t.pending.size(); ++i) {
            k.push_back(rng_() % 2 == 0);
            // Writes of 512 bytes or fewer cannot be torn, as their first 512 bytes are the whole
            // write.
            if (k.back() && !t.pending[i].truncate && t.pending[i].bytes.size() > 512)
                kept_writes.emplace_back(&path, i);
        }
    }
    const std::pair<const std::string*, std::size_t>* torn = nullptr;
    if (!kept_writes.empty()) torn = &kept_writes[rng_() % kept_writes.size()];
    for (auto& [path, t] : files_) {
        // Rebuilds from the last synced contents, not from the live file, which already holds
        // every write.
        std::vector<unsigned char> c = t.durable;
        for (std::size_t i = 0; i < t.pending.size(); ++i) {
            if (!kept[path][i]) continue;
            const Change& ch = t.pending[i];
            std::size_t n = ch.bytes.size();
            if (torn != nullptr && *torn->first == path && torn->second == i) n = 512;
            apply(c, ch.offset, ch.bytes.data(), n, ch.truncate);
        }
        put_contents(path, c);
    }
    if (after_) after_();
    // Reached when no function is set or it returns; _Exit skips atexit handlers and static
    // destructors.
    std::_Exit(0);
}

}  // namespace ndx
