#pragma once
// The test executables that link this file replace the global operator new, so that a test can
// make chosen allocations of its own thread fail, and count what the code under test allocates
// and frees. The replacement allocates with malloc like the runtime's own.
#include <cstddef>

namespace vxtest {

// While alive, every allocation of exactly `bytes` bytes made on this thread fails: plain new
// throws std::bad_alloc, new (std::nothrow) returns a null pointer.
class FailAllocationsOfSize {
public:
    explicit FailAllocationsOfSize(std::size_t bytes);
    ~FailAllocationsOfSize();
    FailAllocationsOfSize(FailAllocationsOfSize const&) = delete;
    FailAllocationsOfSize& operator=(FailAllocationsOfSize const&) = delete;
    // Allocations refused so far.
    int refused() const;

private:
    std::size_t m_previous;
    int m_refusedBefore;
};

// Blocks that operator new made on this thread minus blocks that operator delete freed on it.
long liveBlocksOfThisThread();

}  // namespace vxtest
