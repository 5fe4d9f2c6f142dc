// Where a transfer from the clipboard's owner puts the bytes of one block as they come: the memory
// block, or a file the block is spooled to. The transports write into it; the clipboard creates
// it, hands it to the transport's fetch and keeps what it holds once the block is whole.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>

namespace vcl::platform::posix {

class StoredBlock;

// Raised by Sink::TakeFrom when the pipe could not be read: Error is the system's code, 0 where
// the pipe ended short of the bytes it said it held.
class PipeFailed : public std::exception {
public:
    explicit PipeFailed(int Error) : error_(Error) {}
    int Error() const { return error_; }
    const char* what() const noexcept override { return "pipe read failed"; }

private:
    int error_;
};

// Every call that stores bytes throws std::bad_alloc where memory runs out and StoreFailed
// (Platform.h) where a file store fails with a system error; what it held before stays.
class Sink {
public:
    virtual ~Sink() = default;

    // At least Bytes more are coming (X11's INCR hint, a lower bound): a hint, no promise. The
    // memory block reserves them; a file may preallocate or ignore it.
    virtual void Expect(std::size_t Bytes) = 0;
    // Appends Count bytes from Bytes.
    virtual void Append(const void* Bytes, std::size_t Count) = 0;
    // Moves what the non-blocking pipe PipeFd holds now onto the end; returns how many bytes that
    // was, 0 when it holds nothing now (at the end of the data, too). Throws PipeFailed when the
    // pipe cannot be read.
    virtual std::size_t TakeFrom(int PipeFd) = 0;
    // Shortens the content to Size bytes, if it is longer (a conversion started again).
    virtual void Truncate(std::size_t Size) = 0;
    virtual std::size_t Size() const = 0;

    // The clipboard's, never a transport's: the block is whole; what the clipboard keeps of it
    // until the clipboard closes. Called once; the sink is empty afterwards.
    virtual std::unique_ptr<StoredBlock> Finish() = 0;
};

} // namespace vcl::platform::posix
