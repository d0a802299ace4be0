/*
 * Runs a job function on a fixed set of threads that share one mutex, a ring of item numbers and a
 * list of offered parts. submit and share add work under the mutex and wake one thread; run sleeps
 * until there is work, takes parts before items and calls out with the mutex released. Only
 * unshare and stop wait for work to end.
 */
#include "platform/WorkerPool.h"

#include "platform/Signals.h"

#include <algorithm>
#include <utility>

WorkerPool::WorkerPool(uint32_t count, uint32_t queueCapacity, Job work)
    : job(std::move(work)), queue(std::max(queueCapacity, 1u)) {
    count = std::max(count, 1u);
    threads.reserve(count);
    // share refuses once it holds as many parts as there are threads, so its push_back never has
    // to allocate.
    shared.reserve(count);
    // Interrupts are handled by the thread that starts the pool.
    InterruptsBlocked blocked;
    try {
        for (uint32_t i = 0; i < count; ++i) threads.emplace_back([this, i] { run(i); });
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable
        // std::thread would terminate the program.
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
        shared.clear();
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
        // With capacity 4, head 3 and 2 waiting, the item goes into slot (3 + 2) % 4 = 1.
        queue[(head + waiting) % capacity] = item;
        ++waiting;
    }
    wake.notify_one();
    return true;
}

bool WorkerPool::share(SharedPart& part) {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopping || shared.size() >= threads.size()) return false;
        part.picked = false;
        part.running = false;
        shared.push_back(&part);
    }
    wake.notify_one();
    return true;
}

void WorkerPool::unshare(SharedPart& part) {
    std::unique_lock<std::mutex> guard(lock);
    if (!part.picked) {
        // No thread has taken the part, and none can while the lock is held. After stop has
        // emptied the list this removes nothing.
        shared.erase(std::remove(shared.begin(), shared.end(), &part), shared.end());
        return;
    }
    partDone.wait(guard, [&part] { return !part.running; });
}

void WorkerPool::run(uint32_t worker) {
    for (;;) {
        uint32_t item;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [this] { return stopping || waiting != 0 || !shared.empty(); });
            if (stopping) return;
            if (!shared.empty()) {
                SharedPart* part = shared.back();
                shared.pop_back();
                part->picked = true;
                part->running = true;
                guard.unlock();
                part->run(part->context);
                guard.lock();
                // Once the lock is released the sharer may return from unshare and destroy the
                // part, so it is not touched again.
                part->running = false;
                guard.unlock();
                partDone.notify_all();
                continue;
            }
            item = queue[head];
            head = (head + 1) % static_cast<uint32_t>(queue.size());
            --waiting;
        }
        job(worker, item);
    }
}
