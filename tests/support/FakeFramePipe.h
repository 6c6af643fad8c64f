#pragma once
// The tray's pipe end for the tests: the test hands in frame bodies (or a break), the reader
// takes them in order; what the tray writes is kept. Safe from any thread.
#include "common/ipc/MessageCodec.h"
#include "tray/core/FramePipe.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zarv::test {

class FakeFramePipe : public IFramePipe {
public:
    bool ReadFrame(std::string& body) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || broken_ || !frames_.empty(); });
        if (stopped_ || frames_.empty())
            return false;
        body = std::move(frames_.front());
        frames_.pop_front();
        return true;
    }

    bool WriteMessage(const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || broken_)
            return false;
        written_.push_back(text);
        changed_.notify_all();
        return true;
    }

    void Stop() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        ++stops_;
        changed_.notify_all();
    }

    // A frame body as the service sends it: the text and its NUL.
    void PushText(const std::string& text) { PushBody(text + std::string(1, '\0')); }
    void Push(const CMessageBase& message) { PushText(CMessageCodec::Serialize(message)); }
    void PushType(int32_t type)
    {
        CMessageBase m;
        m.type = type;
        Push(m);
    }
    void PushBody(const std::string& body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back(body);
        changed_.notify_all();
    }
    // The service went away: reads fail once the frames before are taken.
    void Break()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        changed_.notify_all();
    }

    std::vector<std::string> Written()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    // The message types written so far.
    std::vector<int32_t> WrittenTypes()
    {
        std::vector<int32_t> types;
        for (const auto& t : Written())
            types.push_back(CMessageCodec::Deserialize(t).type);
        return types;
    }
    // Waits, at most 10 s, until `count` messages were written; whether they were.
    bool WaitForWritten(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= count; });
    }
    int Stops()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return stops_;
    }

private:
    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::deque<std::string> frames_;
    std::vector<std::string> written_;
    bool stopped_ = false;
    bool broken_ = false;
    int stops_ = 0;
};

} // namespace zarv::test
