// Records the messages the process logs (through zqlog's test sink) and waits for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "platform/zqlog.h"
#include "resources/server_messages.h"

class LogRecorder {
  public:
    // Every category at the highest verbosity, every message recorded.
    LogRecorder() {
        zqlog::SetDefaultCatalogue(ServerCatalogue());  // texts for handle 0 too
        for (int c = 0; c < 3; ++c) ZqLogSetVerbosity(c, 7);
        zqlog::SetTestSink([this](const zqlog::Record& r) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back(r);
            }
            cv_.notify_all();
        });
    }
    ~LogRecorder() {
        zqlog::SetTestSink({});
        for (int c = 0; c < 3; ++c) ZqLogSetVerbosity(c, 1);
    }

    // Waits until message `id` has been logged at least `count` times.
    bool WaitFor(int id, int count = 1, int timeoutMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                            [&] { return CountLocked(id) >= count; });
    }
    int Count(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(id);
    }
    // The ids logged, in order, keeping only those in `filter`.
    std::vector<int> Sequence(const std::vector<int>& filter) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<int> out;
        for (const zqlog::Record& r : records_) {
            for (int id : filter) {
                if (r.id == id) out.push_back(r.id);
            }
        }
        return out;
    }
    // The text of the first message `id`, empty if none.
    std::string Text(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const zqlog::Record& r : records_) {
            if (r.id == id) return r.text;
        }
        return {};
    }

  private:
    int CountLocked(int id) const {
        int n = 0;
        for (const zqlog::Record& r : records_) n += r.id == id;
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<zqlog::Record> records_;
};
