#include "network/DownloadFile.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Poco/Crypto/DigestEngine.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <thread>
#include <vector>

namespace Korvane::UpdateManager
{

namespace
{
// One read-back of the hashing thread. Large enough that a gigabyte costs a
// few thousand system calls; fixed, so memory stays flat in the file's size.
constexpr size_t kReadBytes = 256 * 1024;
// The hashing thread sleeps until this much is waiting, so that the writer's
// 8 KiB chunks do not each wake it.
constexpr int64_t kWakeBytes = 256 * 1024;

// Unbuffered output at a position of a descriptor; reports each write.
class DescriptorBuf : public std::streambuf
{
public:
    template <typename Written>
    DescriptorBuf(int fd, int64_t position, Written written)
        : fd_(fd), position_(position), written_(std::move(written))
    {
    }

    int64_t Position() const { return position_; }
    void SetPosition(int64_t position) { position_ = position; }

protected:
    // A short count makes the ostream set badbit, which is how a failed write reaches the caller.
    // pwrite names its position, so the hashing thread's reads on the same descriptor do not
    // disturb it.
    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        std::streamsize done = 0;
        while (done < size)
        {
            const ssize_t n = ::pwrite(fd_, data + done, static_cast<size_t>(size - done),
                                       static_cast<off_t>(position_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += n;
            position_ += n;
        }
        if (done > 0)
            written_(position_);
        return done;
    }

    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

    // Only tellp() is answered; other seeks fail. The position is that in the file, kept bytes
    // included.
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                     std::ios_base::openmode which) override
    {
        if (offset != 0 || direction != std::ios_base::cur || !(which & std::ios_base::out))
            return pos_type(off_type(-1));
        return pos_type(position_);
    }

private:
    int fd_;
    int64_t position_;
    std::function<void(int64_t)> written_;
};

// Digests, on a thread of its own, the pieces that a reading thread hands it
// in order through a small ring of buffers, so that a second digest costs no
// second reading of the file.
class SideDigest
{
public:
    explicit SideDigest(const std::string& algorithm) : engine_(algorithm)
    {
        for (auto& buffer : ring_)
            buffer.resize(kReadBytes);
        thread_ = std::thread([this] { Run(); });
    }

    ~SideDigest()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

    // The buffer to read the next piece into; waits while every buffer holds
    // a piece not yet digested.
    char* NextBuffer()
    {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return handed_ - digested_ < kRing; });
        return ring_[handed_ % kRing].data();
    }

    // The piece of size bytes now in the buffer that NextBuffer gave.
    void Hand(size_t size)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            sizes_[handed_ % kRing] = size;
            ++handed_;
        }
        changed_.notify_all();
    }

    // Waits until every piece handed is digested.
    std::string Finish()
    {
        {
            std::unique_lock<std::mutex> guard(lock_);
            changed_.wait(guard, [this] { return digested_ == handed_; });
        }
        return Poco::DigestEngine::digestToHex(engine_.digest());
    }

private:
    static constexpr size_t kRing = 4;

    void Run()
    {
        std::unique_lock<std::mutex> guard(lock_);
        for (;;)
        {
            changed_.wait(guard, [this] { return ending_ || digested_ < handed_; });
            if (ending_)
                return;
            const size_t slot = digested_ % kRing;
            guard.unlock();
            engine_.update(ring_[slot].data(), sizes_[slot]);
            guard.lock();
            ++digested_;
            changed_.notify_all();
        }
    }

    Poco::Crypto::DigestEngine engine_;
    std::array<std::vector<char>, kRing> ring_;
    std::mutex lock_;
    std::condition_variable changed_;
    // Guarded by lock_ (a slot's bytes belong to the reader until handed,
    // then to the digesting thread until digested):
    std::array<size_t, kRing> sizes_{};
    uint64_t handed_ = 0;
    uint64_t digested_ = 0;
    bool ending_ = false;
    std::thread thread_;
};

// Reads the file back behind the writer and digests it: MD5 on this thread,
// and SHA-256 here too when it is the only digest, otherwise beside it on a
// SideDigest fed with the same pieces.
class TrailingHasher
{
public:
    TrailingHasher(int fd, bool md5, bool sha256)
        : fd_(fd), buffer_(kReadBytes), engine_(md5 ? "MD5" : "SHA256")
    {
        if (md5 && sha256)
            side_ = std::make_unique<SideDigest>("SHA256");
        md5_ = md5;
        thread_ = std::thread([this] { Run(); });
    }

    ~TrailingHasher()
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            cancelled_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable())
            thread_.join();
    }

    void Written(int64_t end)
    {
        std::lock_guard<std::mutex> guard(lock_);
        written_ = end;
        // While the thread is busy waitingAt_ is -1, and it rechecks written_ before sleeping, so
        // no wake-up is needed then. Asleep at 100 KiB, it is woken at 356 KiB but not at 300.
        if (waitingAt_ >= 0 && end - waitingAt_ >= kWakeBytes)
            wake_.notify_one();
    }

    // Waits until everything written is hashed; true with the digests then.
    bool Finish(int64_t end, FileDigests& digests)
    {
        {
            std::lock_guard<std::mutex> guard(lock_);
            written_ = end;
            closing_ = true;
        }
        wake_.notify_one();
        thread_.join();
        const std::string side = side_ ? side_->Finish() : std::string();
        if (failed_ || hashed_ != end)
            return false;
        const std::string digest = Poco::DigestEngine::digestToHex(engine_.digest());
        digests.md5 = md5_ ? digest : std::string();
        digests.sha256 = md5_ ? side : digest;
        return true;
    }

private:
    void Run()
    {
        for (;;)
        {
            int64_t until = 0;
            {
                std::unique_lock<std::mutex> guard(lock_);
                waitingAt_ = hashed_;
                wake_.wait(guard, [this]
                           { return cancelled_ || closing_ || written_ - hashed_ >= kWakeBytes; });
                waitingAt_ = -1;
                // closing_ alone does not end the loop: a last 40 KiB, too little to wake the
                // thread earlier, is hashed first.
                if (cancelled_ || (closing_ && hashed_ >= written_))
                    return;
                until = written_;
            }
            if (!HashUpTo(until))
                return;
        }
    }

    bool HashUpTo(int64_t until)
    {
        while (hashed_ < until)
        {
            char* into = side_ ? side_->NextBuffer() : buffer_.data();
            const size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(kReadBytes), until - hashed_));
            const ssize_t n = ::pread(fd_, into, want, static_cast<off_t>(hashed_));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
            {
                failed_ = true;
                return false;
            }
            if (side_)
                side_->Hand(static_cast<size_t>(n));
            engine_.update(into, static_cast<size_t>(n));
            hashed_ += n;
            std::lock_guard<std::mutex> guard(lock_);
            if (cancelled_)
                return false;
        }
        return true;
    }

    const int fd_;
    std::vector<char> buffer_;
    Poco::Crypto::DigestEngine engine_;
    bool md5_ = false;
    std::unique_ptr<SideDigest> side_;
    std::mutex lock_;
    std::condition_variable wake_;
    // Guarded by lock_:
    int64_t written_ = 0;
    int64_t waitingAt_ = -1;  // hashed_ while the thread sleeps, else -1
    bool closing_ = false;
    bool cancelled_ = false;
    // The thread's own until it ends.
    int64_t hashed_ = 0;
    bool failed_ = false;
    std::thread thread_;
};

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}  // namespace

struct DownloadFile::State
{
    std::string path;
    int fd = -1;
    // Events on the file's inode from anyone else; -1 when it could not be
    // watched, which leaves every streamed digest untrusted.
    int watch = -1;
    std::unique_ptr<TrailingHasher> hasher;
    bool md5 = false;  // the digests asked for, kept for Restart
    bool sha256 = false;
    DescriptorBuf buffer;
    std::ostream stream;

    // The callback keeps this, so a State must stay where it was built. hasher is null until
    // StartHashing, hence the test.
    State(std::string p, int descriptor, int64_t offset)
        : path(std::move(p)),
          fd(descriptor),
          buffer(descriptor, offset,
                 [this](int64_t end)
                 {
                     if (hasher)
                         hasher->Written(end);
                 }),
          stream(&buffer)
    {
    }

    ~State()
    {
        // The hashing thread reads through fd, so it has to end before fd is closed.
        hasher.reset();
        if (watch >= 0)
            ::close(watch);
        if (fd >= 0)
            ::close(fd);
    }

    // Watches the inode that fd refers to for opens, renames, removal and
    // attribute changes. Our own writes and read-backs raise none of them.
    void Watch()
    {
        // Non-blocking, so that an empty event queue answers EAGAIN instead of stalling
        // UntouchedByOthers.
        watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (watch < 0)
            return;
        struct stat opened, named;
        const bool watched =
            ::inotify_add_watch(watch, path.c_str(),
                                IN_OPEN | IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF) >= 0;
        // The name must still lead to the file we opened, or the watch is on
        // another one.
        if (!watched || ::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0 ||
            !SameFile(opened, named))
        {
            ::close(watch);
            watch = -1;
        }
    }

    bool UntouchedByOthers() const
    {
        if (watch < 0)
            return false;
        char events[4096];
        const ssize_t n = ::read(watch, events, sizeof events);
        if (n > 0 || (n < 0 && errno != EAGAIN))
            return false;
        struct stat opened, named;
        // The size test also catches old bytes beyond the write position: a 900-byte file
        // rewritten up to 895 still measures 900.
        return ::fstat(fd, &opened) == 0 && opened.st_size == buffer.Position() &&
               ::stat(path.c_str(), &named) == 0 && SameFile(opened, named);
    }
};

DownloadFile::DownloadFile(const std::string& path, int64_t offset)
{
    // Read access is for the hashing thread; without O_TRUNC the bytes to resume after survive.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::runtime_error("cannot open " + path + " for writing: " + std::strerror(errno));
    state_ = std::make_unique<State>(path, fd, offset);
    // Comes after the open above, which the watch would otherwise report as an IN_OPEN.
    state_->Watch();
}

DownloadFile::~DownloadFile() = default;

std::ostream& DownloadFile::Stream()
{
    return state_->stream;
}

int64_t DownloadFile::Position() const
{
    return state_->buffer.Position();
}

void DownloadFile::StartHashing(bool md5, bool sha256)
{
    state_->hasher.reset();
    state_->md5 = md5;
    state_->sha256 = sha256;
    if (!md5 && !sha256)
        return;
    try
    {
        state_->hasher = std::make_unique<TrailingHasher>(state_->fd, md5, sha256);
        state_->hasher->Written(state_->buffer.Position());
    }
    catch (const std::system_error&)
    {
        state_->hasher.reset();
    }
}

void DownloadFile::Reserve(int64_t size)
{
    if (size > 0)
        ::fallocate(state_->fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
}

void DownloadFile::Restart()
{
    const bool hashing = state_->hasher != nullptr;
    state_->hasher.reset();
    if (::ftruncate(state_->fd, 0) != 0)
        throw std::runtime_error("cannot empty " + state_->path + ": " + std::strerror(errno));
    state_->buffer.SetPosition(0);
    state_->stream.clear();
    if (hashing)
        StartHashing(state_->md5, state_->sha256);
}

bool FileDigest(const std::string& path, const std::string& algorithm, std::string& digest)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    Poco::Crypto::DigestEngine engine(algorithm);
    std::vector<char> buffer(kReadBytes);
    bool read = true;
    for (off_t at = 0;;)
    {
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            read = n == 0;
            break;
        }
        engine.update(buffer.data(), static_cast<size_t>(n));
        at += n;
    }
    ::close(fd);
    if (read)
        digest = Poco::DigestEngine::digestToHex(engine.digest());
    return read;
}

FileDigests DownloadFile::Close()
{
    FileDigests digests;
    if (state_->hasher)
    {
        FileDigests streamed;
        const bool hashed = state_->hasher->Finish(state_->buffer.Position(), streamed);
        state_->hasher.reset();
        if (hashed && state_->UntouchedByOthers())
            digests = streamed;
    }
    state_.reset();
    return digests;
}

}  // namespace Korvane::UpdateManager
