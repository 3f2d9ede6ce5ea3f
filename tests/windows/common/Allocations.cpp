/*
 * Replaces the global operator new and delete with malloc-based versions that keep three
 * per-thread counters: the one size that is refused, how many refusals happened, and blocks made
 * minus blocks freed. FailAllocationsOfSize sets the refused size for its lifetime and puts back
 * the previous one, so guards nest; refused() subtracts the count seen at construction.
 */
#include "Allocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local std::size_t failingSize = 0;  // 0: nothing fails
thread_local int refusedCount = 0;
thread_local long liveBlocks = 0;

}  // namespace

// The nothrow and array forms of the runtime call this one, so they fail with it.
void* operator new(std::size_t bytes)
{
    if (failingSize != 0 && bytes == failingSize) {
        ++refusedCount;
        throw std::bad_alloc();
    }
    for (;;) {
        // malloc(0) may return null, so a zero-byte request asks for one byte and still gets a
        // distinct block.
        if (void* block = std::malloc(bytes != 0 ? bytes : 1)) {
            ++liveBlocks;
            return block;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
            throw std::bad_alloc();
        handler();
    }
}

void operator delete(void* block) noexcept
{
    if (block == nullptr)
        return;
    --liveBlocks;
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    ::operator delete(block);
}

namespace vxtest {

FailAllocationsOfSize::FailAllocationsOfSize(std::size_t bytes)
    : m_previous(failingSize), m_refusedBefore(refusedCount)
{
    failingSize = bytes;
}

FailAllocationsOfSize::~FailAllocationsOfSize()
{
    failingSize = m_previous;
}

int FailAllocationsOfSize::refused() const
{
    return refusedCount - m_refusedBefore;
}

long liveBlocksOfThisThread()
{
    return liveBlocks;
}

}  // namespace vxtest
