// The gem's own threads, shared by every cipher of the process, for the
// pieces of one large update. They run no Ruby code and call nothing of
// the interpreter: only tasks given by a caller that has released the
// interpreter lock.
#ifndef QUILLON_WORKER_POOL_H
#define QUILLON_WORKER_POOL_H

#include <atomic>
#include <cstddef>

namespace quillon {

// The most threads a single call takes, the caller's own included, and
// the most the pool makes: Cipher::THREADS_MAX.
constexpr unsigned pool_threads_max = 64;

// task(context, i) for every i below count, on the calling thread and up to
// helpers threads of the pool, each taking the next i as it is free; none
// starts once stop is set. Returns when no thread runs a task any more,
// with how many ran: they are always tasks 0 to that number less one,
// since each is taken in order and whoever takes one runs it. Where no
// thread can be had, the caller does it all.
std::size_t run_on_pool(std::size_t count, unsigned helpers, void (*task)(void*, std::size_t), void* context,
                 const std::atomic<bool>& stop) noexcept;

// Registers the fork handler that gives a child a pool of its own; once
// per process, from Init.
void watch_forks() noexcept;

// How many forks this process descends from since the library was
// loaded: a record made before a fork tells so that it was.
unsigned long fork_generation() noexcept;

// The cores that this process may run on.
unsigned usable_cores() noexcept;

}  // namespace quillon

#endif
