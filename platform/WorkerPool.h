#pragma once
// A fixed set of worker threads running one job function over item numbers
// handed in first-in first-out. Each thread has an index, so a job can use
// resources that belong to its thread alone. A job may also share a part of
// its work, which an idle thread runs before any waiting item.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A piece of work shared with the pool's idle threads: at most one of them
// calls run(context), once. The part stays the sharer's: it must outlive
// the call to WorkerPool::unshare.
struct SharedPart {
    void (*run)(void* context) = nullptr;
    void* context = nullptr;
    bool picked = false;  // guarded by the pool's lock
    bool running = false;
};

class WorkerPool {
public:
    using Job = std::function<void(uint32_t worker, uint32_t item)>;

    // Starts threads workers (at least 1) running job; at most queueCapacity
    // items wait at a time. Throws std::system_error when a thread cannot be
    // started (the ones already running are stopped first).
    WorkerPool(uint32_t threads, uint32_t queueCapacity, Job job);
    // Drops the items not started yet, waits for the running ones and joins
    // every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues an item; the caller keeps the number of waiting items within
    // the capacity (false, nothing queued, when it is full).
    bool submit(uint32_t item);
    // Offers part to the idle threads (false, nothing offered, when as many
    // parts as threads are shared or the pool stops); never waits.
    bool share(SharedPart& part);
    // Withdraws part: returns once no thread of the pool runs it or will.
    // Waits only on a thread that is running it.
    void unshare(SharedPart& part);
    uint32_t size() const { return static_cast<uint32_t>(threads.size()); }

private:
    void run(uint32_t worker);
    void stop();

    Job job;
    std::mutex lock;
    std::condition_variable wake;
    std::vector<uint32_t> queue;  // ring of waiting items
    uint32_t head = 0;
    uint32_t waiting = 0;
    bool stopping = false;
    std::vector<SharedPart*> shared;  // offered, not picked yet
    std::condition_variable partDone;
    std::vector<std::thread> threads;
};
