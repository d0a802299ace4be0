#pragma once
// A fixed set of worker threads running one job function over item numbers
// handed in first-in first-out. Each thread has an index, so a job can use
// resources that belong to its thread alone.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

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
    std::vector<std::thread> threads;
};
