/*
 * Plays the service's side of a tray pipe in tests: the constructor creates the server end and,
 * only if that worked, starts ReadLoop on its own thread. ReadLoop waits for one client, then
 * decodes each frame into received_ until a read fails. It shares connected_, gone_ and received_
 * with the waiting methods under mutex_, and announces every change on changed_ so that
 * WaitForClient, WaitForReceived and WaitForClientGone wake. Send, SendType and SendRaw write to
 * the pipe from the caller's thread, and the destructor calls Close before joining the reader.
 */
#include "support/ScriptedPipeServer.h"

#include "common/ipc/MessageCodec.h"

#include <chrono>

namespace zarv::test {

ScriptedPipeServer::ScriptedPipeServer(const std::wstring& pipePath) : pipe_(std::make_shared<CProcessPipe>(pipePath))
{
    // When Create fails no thread starts, so every wait just runs out its limit; tests are
    // expected to check Created().
    created_ = pipe_->Create();
    if (created_)
        thread_ = std::thread([this] { ReadLoop(); });
}

ScriptedPipeServer::~ScriptedPipeServer()
{
    Close();
    if (thread_.joinable())
        thread_.join();
}

void ScriptedPipeServer::ReadLoop()
{
    // A failed connect sets gone_ at once, so WaitForClient returns false early instead of waiting
    // its full limit.
    const bool in = pipe_->Connect();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        connected_ = in;
        gone_ = !in;
        changed_.notify_all();
    }
    while (in) {
        std::string body;
        if (pipe_->ReadFrame(body).status != FrameRead::Status::Message)
            break;
        // Empty frames are skipped and never count toward WaitForReceived.
        if (body.empty())
            continue;
        CMessageBase message;
        try {
            message = CMessageCodec::Deserialize(body);
        } catch (const CMessageCodecError&) {
            message.type = -1; // kept, so a test sees that something unreadable came
        }
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(message);
        changed_.notify_all();
    }
    // Reached after any read failure and also when the connect failed; only in the first case is
    // connected_ true, which WaitForClientGone requires.
    std::lock_guard<std::mutex> lock(mutex_);
    gone_ = true;
    changed_.notify_all();
}

bool ScriptedPipeServer::WaitForClient(int limitMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns connected_ rather than the wait's result: a failed connect wakes the wait through
    // gone_ but still yields false.
    changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return connected_ || gone_; });
    return connected_;
}

bool ScriptedPipeServer::Send(const CMessageBase& message)
{
    return pipe_->WriteMessage(CMessageCodec::Serialize(message));
}

bool ScriptedPipeServer::SendType(int32_t type)
{
    CMessageBase m;
    m.type = type;
    return Send(m);
}

bool ScriptedPipeServer::SendRaw(const std::string& bytes)
{
    // Skips the codec, so hostile or malformed bytes go out as given; the size is cast to
    // uint32_t.
    return pipe_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::vector<CMessageBase> ScriptedPipeServer::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is taken under the lock, so callers can iterate while the reader keeps appending.
    return received_;
}

std::vector<int32_t> ScriptedPipeServer::ReceivedTypes()
{
    std::vector<int32_t> types;
    for (const auto& m : Received())
        types.push_back(m.type);
    return types;
}

bool ScriptedPipeServer::WaitForReceived(std::size_t count, int limitMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return received_.size() >= count; });
}

bool ScriptedPipeServer::WaitForClientGone(int limitMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Also requires connected_, so a client that never came is not mistaken for one that left.
    return changed_.wait_for(lock, std::chrono::milliseconds(limitMs), [&] { return connected_ && gone_; });
}

void ScriptedPipeServer::Close()
{
    pipe_->Close();
}

} // namespace zarv::test
