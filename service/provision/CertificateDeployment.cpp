/*
 * Imports the certificate into each profile named in a user's profile list by running the
 * certificate tool as that user, once for each of the "sql" and "dbm" database formats. RunOnce
 * returns quietly when the tool, the certificate or the list is absent, or when the list is empty
 * or names no profile. It reads the list through ReadUserOwnedFile with the user's uid.
 * DeployCertificate keeps runs of one session apart through the global map. StartProfileMonitor
 * first makes the list's folders as the user, then attaches an observer that calls
 * DeployCertificate when the list changes.
 */
#include "service/provision/CertificateDeployment.h"

#include "platform/Log.h"
#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/UserFolders.h"
#include "service/provision/ProfileList.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using zarv::platform::UserAccount;

namespace {

// Per session: a run is going, and whether another was asked for meanwhile.
struct SessionRuns {
    bool running = false;
    bool again = false;
};
std::mutex gRunsLock; // guards gRuns
// An entry exists only while a run of that session is going; the finishing run erases it.
std::map<uint32_t, SessionRuns> gRuns;

int RunOnce(const CertificateDeployment& record, zarv::platform::IProcessLauncher& launcher)
{
    using zarv::text::WideToUtf8;
    const fs::path certutil = WideToUtf8(record.certutilPath);
    const fs::path certificate = WideToUtf8(record.certificatePath);
    const fs::path list = WideToUtf8(record.profileListPath);
    std::error_code ec;
    // A missing piece is not a failure and returns 0. The list is tested with symlink_status, so a
    // link counts as present and the read below reports the problem.
    if (!fs::exists(certutil, ec) || !fs::exists(certificate, ec) || !fs::exists(fs::symlink_status(list, ec)))
        return 0;

    std::string text, problem;
    if (!zarv::platform::ReadUserOwnedFile(list, record.user.uid, text, problem)) {
        ZLOG(warning) << "Cannot read the profile list " << list.string() << ": " << problem;
        return 0;
    }
    if (text.empty())
        return 0;
    const auto parsed = zarv::provision::ParseProfileList(text, list.parent_path());
    for (const auto& w : parsed.warnings)
        ZLOG(warning) << list.string() << ": " << w;
    if (parsed.profiles.empty())
        return 0;
    // Checked before any tool run, because the tool runs as the user and must open the certificate
    // itself.
    if (!zarv::platform::UserCanRead(record.user, certificate)) {
        ZLOG(warning) << "The certificate " << certificate.string() << " is not readable by user "
                      << record.user.name << "; not deployed";
        return 0;
    }

    zarv::platform::ProcessOptions options;
    options.capture = true;
    options.timeLimit = kCertutilTimeLimit;
    // Output is capped at 4096 bytes; only the first 200 reach the log.
    options.outputLimit = 4096;
    options.runAs = record.user;
    int failed = 0;
    // One deadline covers the whole run, across every profile and both formats.
    const auto deadline = std::chrono::steady_clock::now() + kDeployTimeLimit;
    for (const auto& profile : parsed.profiles) {
        // A listed folder that is not a directory is skipped and not counted.
        if (!fs::is_directory(profile.folder, ec))
            continue;
        // Each profile gets two tool runs and each failing one counts once, so a profile adds at
        // most 2 to the result.
        for (const char* prefix : {"sql", "dbm"}) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ZLOG(warning) << "Certificate deployment for " << record.user.name << " took over "
                              << kDeployTimeLimit.count() << " s; the remaining profiles are left for the next run";
                // The +1 counts the runs not made, e.g. one earlier failure and then the deadline
                // returns 2.
                return failed + 1;
            }
            // The tool gets the smaller of its own limit and the time left, e.g. 12 s left gives
            // 12 s rather than 30.
            options.timeLimit = std::min<std::chrono::milliseconds>(kCertutilTimeLimit, left);
            const auto result = launcher.Run(CertutilCommand(record, prefix, profile.folder.string()), options);
            if (result.Succeeded())
                continue;
            ++failed;
            // Trimmed and joined onto one line so the log entry stays a single line.
            std::string output = result.output.substr(0, 200);
            std::replace(output.begin(), output.end(), '\n', ' ');
            ZLOG(warning) << "certutil " << prefix << ":" << profile.folder.string() << " failed with exit status "
                          << result.exitCode << (result.problem.empty() ? "" : " (" + result.problem + ")")
                          << (output.empty() ? "" : ": " + output);
        }
    }
    return failed;
}

} // namespace

std::wstring DefaultCertutilPath()
{
    const fs::path beside = fs::path(zarv::platform::ModuleDir()) / "NSS" / "certutil";
    std::error_code ec;
    if (fs::exists(beside, ec))
        return beside.wstring();
    // The fallback is not checked here; RunOnce returns 0 when it is missing.
    return (zarv::platform::MachineRoot() / "usr/bin/certutil").wstring();
}

CertificateDeployment MakeCertificateDeployment(uint32_t sessionId, const UserAccount& user)
{
    CertificateDeployment r;
    r.sessionId = sessionId;
    r.certutilPath = DefaultCertutilPath();
    r.certificatePath = (fs::path(zarv::platform::ProductDir()) / "ca.der").wstring();
    r.nickname = L"Ostrel Cloud";
    r.profileListPath = zarv::platform::FirefoxProfileListPath(user).wstring();
    r.user = user;
    return r;
}

std::vector<std::string> CertutilCommand(const CertificateDeployment& record, const std::string& prefix,
                                         const std::string& profileFolder)
{
    using zarv::text::WideToUtf8;
    // The database argument joins format and folder, e.g. "sql:" followed by the profile folder.
    return {WideToUtf8(record.certutilPath), "-A", "-n", WideToUtf8(record.nickname), "-t", "CT,,", "-d",
            prefix + ":" + profileFolder, "-i", WideToUtf8(record.certificatePath)};
}

int DeployCertificate(const CertificateDeployment& record, zarv::platform::IProcessLauncher& launcher)
{
    // Session 0 never deploys and leaves gRuns untouched.
    if (record.sessionId == 0)
        return 0;
    {
        std::lock_guard<std::mutex> lock(gRunsLock);
        auto& runs = gRuns[record.sessionId];
        // The second caller returns 0 at once. The running caller makes the extra run and counts
        // its failures.
        if (runs.running) {
            runs.again = true;
            return 0;
        }
        runs.running = true;
    }
    int failed = 0;
    // Several requests during one run fold into a single further run, e.g. three changes while
    // running give exactly one more.
    for (;;) {
        failed += RunOnce(record, launcher);
        // The tool runs unlocked. Checking the flag and erasing under one lock means a request
        // after the erase starts its own run.
        std::lock_guard<std::mutex> lock(gRunsLock);
        auto& runs = gRuns[record.sessionId];
        if (!runs.again) {
            gRuns.erase(record.sessionId);
            break;
        }
        runs.again = false;
    }
    return failed;
}

void CFileChangeObserverFirefoxProfile::OnFileChanged(const std::wstring& path)
{
    std::error_code ec;
    // The link itself is tested, not its target; a removal or a failed stat starts no run.
    const auto st = fs::symlink_status(zarv::text::WideToUtf8(path), ec);
    if (ec || !fs::exists(st))
        return;
    DeployCertificate(record_, *launcher_);
}

std::shared_ptr<CFileMonitor> StartProfileMonitor(const CertificateDeployment& record,
                                                  std::shared_ptr<zarv::platform::IProcessLauncher> launcher)
{
    const fs::path list = zarv::text::WideToUtf8(record.profileListPath);
    std::string problem;
    // Empty when the folder cannot be expressed relative to home, and starting with ".." when it
    // lies outside it, e.g. home /home/u and folder /tmp give "../../tmp". Either way no folder is
    // made.
    const auto relative = list.parent_path().lexically_relative(record.user.home);
    if (relative.empty() || *relative.begin() == ".." ||
        !zarv::platform::CreateUserFolders(record.user, relative, problem)) {
        ZLOG(warning) << "Cannot watch the profile list " << list.string() << ": "
                      << (problem.empty() ? "not in the home of " + record.user.name : problem);
        return nullptr;
    }
    auto monitor = std::make_shared<CFileMonitor>(record.profileListPath);
    monitor->AddObserver(std::make_shared<CFileChangeObserverFirefoxProfile>(record, std::move(launcher)));
    // Start may throw; the session then only logs and gets no watch.
    try {
        monitor->Start();
    } catch (const std::exception& e) {
        ZLOG(warning) << "Cannot watch the profile list " << list.string() << ": " << e.what();
        return nullptr;
    }
    return monitor;
}
