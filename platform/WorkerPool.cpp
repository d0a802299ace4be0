#include "platform/WorkerPool.h"

#include "platform/Signals.h"

#include <algorithm>
#include <utility>

WorkerPool::WorkerPool(uint32_t count, uint32_t queueCapacity, Job work)
    : job(std::move(work)), queue(std::max(queueCapacity, 1u)) {
    count = std::max(count, 1u);
    threads.reserve(count);
    // Interrupts are handled by the thread that starts the pool.
    InterruptsBlocked blocked;
    try {
        for (uint32_t i = 0; i < count; ++i) threads.emplace_back([this, i] { run(i); });
    } catch (...) {
        stop();
        throw;
    }
}

WorkerPool::~WorkerPool() { stop(); }

void WorkerPool::stop() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
        waiting = 0;
    }
    wake.notify_all();
    for (std::thread& t : threads)
        if (t.joinable()) t.join();
}

bool WorkerPool::submit(uint32_t item) {
    {
        std::lock_guard<std::mutex> guard(lock);
        const uint32_t capacity = static_cast<uint32_t>(queue.size());
        if (stopping || waiting == capacity) return false;
        queue[(head + waiting) % capacity] = item;
        ++waiting;
    }
    wake.notify_one();
    return true;
}

void WorkerPool::run(uint32_t worker) {
    for (;;) {
        uint32_t item;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || waiting != 0; });
            if (stopping) return;
            item = queue[head];
            head = (head + 1) % static_cast<uint32_t>(queue.size());
            --waiting;
        }
        job(worker, item);
    }
}
