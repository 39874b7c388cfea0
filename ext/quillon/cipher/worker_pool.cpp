#include "worker_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#include "secure_wipe.h"

namespace quillon {

namespace {

// A pool thread waits this long for work, then ends: a process that stops
// making large updates keeps none.
constexpr auto idle_for = std::chrono::seconds(2);

struct pool_job {
    std::size_t count;
    void (*task)(void*, std::size_t);
    void* context;
    const std::atomic<bool>* stop;
    std::atomic<std::size_t> next;
    unsigned wanted;  // helpers that may still join
    unsigned inside;  // helpers that have joined and not yet left
    pool_job* queued_next;
};

// Runs tasks until there are none left, or stop.
void take_tasks(pool_job& job) noexcept {
    while (!job.stop->load(std::memory_order_acquire)) {
        const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.count) {
            break;
        }
        job.task(job.context, i);
    }
}

class worker_pool {
public:
    void run(pool_job& job) noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            job.queued_next = nullptr;
            *tail() = &job;
            while (idle_ < job.wanted && threads_ < pool_threads_max && start_thread()) {
            }
            work_.notify_all();
        }
        take_tasks(job);
        std::unique_lock<std::mutex> lock(mutex_);
        unqueue(job);
        left_.wait(lock, [&] { return job.inside == 0; });
    }

private:
    pool_job** tail() noexcept {
        pool_job** at = &queue_;
        while (*at != nullptr) {
            at = &(*at)->queued_next;
        }
        return at;
    }

    void unqueue(pool_job& job) noexcept {
        for (pool_job** at = &queue_; *at != nullptr; at = &(*at)->queued_next) {
            if (*at == &job) {
                *at = job.queued_next;
                return;
            }
        }
    }

    // With the mutex held. The thread starts with every signal blocked, so
    // that the process's signals go to the interpreter's threads.
    bool start_thread() noexcept {
        sigset_t all;
        sigset_t old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        bool started = true;
        try {
            std::thread(&worker_pool::serve, this).detach();
        } catch (...) {
            started = false;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (started) {
            ++threads_;
            ++idle_;
        }
        return started;
    }

    void serve() noexcept {
#if defined(__linux__)
        pthread_setname_np(pthread_self(), "quillon-worker");
#elif defined(__APPLE__)
        pthread_setname_np("quillon-worker");
#endif
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            pool_job* job = queue_;
            while (job != nullptr && job->wanted == 0) {
                job = job->queued_next;
            }
            if (job == nullptr) {
                if (!work_.wait_for(lock, idle_for, [&] { return has_work(); })) {
                    break;
                }
                continue;
            }
            --job->wanted;
            ++job->inside;
            --idle_;
            lock.unlock();
            take_tasks(*job);
            scrub_stack();
            lock.lock();
            ++idle_;
            if (--job->inside == 0) {
                left_.notify_all();
            }
        }
        --idle_;
        --threads_;
    }

    bool has_work() const noexcept {
        for (const pool_job* job = queue_; job != nullptr; job = job->queued_next) {
            if (job->wanted != 0) {
                return true;
            }
        }
        return false;
    }

    std::mutex mutex_;
    std::condition_variable work_;
    std::condition_variable left_;
    pool_job* queue_ = nullptr;
    unsigned threads_ = 0;
    unsigned idle_ = 0;
};

// The pool of this process. A child of fork finds its parent's, whose
// threads it does not have and whose mutex one of them may have held: the
// fork handler leaves that one alone, never freed, and the child makes its
// own. (A process id would not tell: a grandchild may get the id of the
// pool's maker.)
std::atomic<worker_pool*> current_pool{nullptr};
std::atomic<unsigned long> forks_seen{0};

void forget_parent_pool() noexcept {
    current_pool.store(nullptr, std::memory_order_relaxed);
    forks_seen.fetch_add(1, std::memory_order_relaxed);
}

void register_fork_handler() noexcept {
    pthread_atfork(nullptr, nullptr, forget_parent_pool);
}

worker_pool* pool_of_this_process() noexcept {
    worker_pool* pool = current_pool.load(std::memory_order_acquire);
    while (pool == nullptr) {
        auto* made = new (std::nothrow) worker_pool();
        if (made == nullptr) {
            return nullptr;
        }
        if (current_pool.compare_exchange_strong(pool, made, std::memory_order_acq_rel)) {
            return made;
        }
        delete made;  // another thread of this process made one first
    }
    return pool;
}

}  // namespace

std::size_t run_on_pool(std::size_t count, unsigned helpers, void (*task)(void*, std::size_t), void* context,
                 const std::atomic<bool>& stop) noexcept {
    pool_job job;
    job.count = count;
    job.task = task;
    job.context = context;
    job.stop = &stop;
    job.next.store(0, std::memory_order_relaxed);
    job.wanted = helpers;
    job.inside = 0;
    worker_pool* pool = helpers == 0 || count < 2 ? nullptr : pool_of_this_process();
    if (pool == nullptr) {
        take_tasks(job);
    } else {
        pool->run(job);
    }
    const std::size_t taken = job.next.load(std::memory_order_relaxed);
    return taken < count ? taken : count;
}

void watch_forks() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, register_fork_handler);
}

unsigned long fork_generation() noexcept {
    return forks_seen.load(std::memory_order_relaxed);
}

unsigned usable_cores() noexcept {
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<unsigned>(n);
        }
    }
#endif
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

}  // namespace quillon
