#pragma once
// Imports the filtering service's root certificate into every Firefox profile of a session's
// user with the NSS certificate tool, run as that user (never as root for another user).
//
// DeployCertificate is safe from any thread. Runs of one session never overlap (the dbm
// database has no locking): a request while a run of that session is going folds into one
// more run after it. CFileChangeObserverFirefoxProfile runs on its file monitor's thread.
#include "platform/ProcessLauncher.h"
#include "platform/Users.h"
#include "service/provision/FileMonitor.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CertificateDeployment {
    uint32_t sessionId = 0;
    std::wstring certutilPath;
    std::wstring certificatePath;
    std::wstring nickname;
    std::wstring profileListPath;
    // Who the tool runs as; the profile list must belong to this user.
    zarv::platform::UserAccount user;
};

// certutil in "NSS" beside the executable, else the system's.
std::wstring DefaultCertutilPath();

// The record for a session's user: the tool, the product's "ca.der", "Ostrel Cloud" and the
// user's Firefox profile list.
CertificateDeployment MakeCertificateDeployment(uint32_t sessionId, const zarv::platform::UserAccount& user);

// One tool command line: add the certificate under the nickname into the profile's database
// of format `prefix` ("sql" or "dbm").
std::vector<std::string> CertutilCommand(const CertificateDeployment& record, const std::string& prefix,
                                         const std::string& profileFolder);

// A tool run that has not ended by then is killed.
inline constexpr std::chrono::seconds kCertutilTimeLimit{30};
// One whole run (every profile) ends by then, so a stop never waits long for the monitor thread.
inline constexpr std::chrono::seconds kDeployTimeLimit{120};

// One deployment run (see the header comment). Returns the number of tool runs that failed.
int DeployCertificate(const CertificateDeployment& record, zarv::platform::IProcessLauncher& launcher);

// The session's watch on its user's profile list, started: the Firefox folders are made as the
// user first (mode 0700, no link followed), so the monitor never creates them as root. Null,
// with a warning, when they cannot be made or the watch cannot start.
std::shared_ptr<CFileMonitor> StartProfileMonitor(const CertificateDeployment& record,
                                                  std::shared_ptr<zarv::platform::IProcessLauncher> launcher);

class CFileChangeObserverFirefoxProfile : public CFileChangeObserver {
public:
    CFileChangeObserverFirefoxProfile(CertificateDeployment record,
                                      std::shared_ptr<zarv::platform::IProcessLauncher> launcher)
        : record_(std::move(record)), launcher_(std::move(launcher))
    {
    }
    // Deploys again when the path names an existing entry.
    void OnFileChanged(const std::wstring& path) override;

private:
    const CertificateDeployment record_;
    const std::shared_ptr<zarv::platform::IProcessLauncher> launcher_;
};
