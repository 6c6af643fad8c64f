#pragma once
// The only code that talks to the local resolver: starts and stops its service through a
// service control client and runs its control tool to add, remove and list forward zones and to
// read its listening interfaces. Tool operations run only while the service "unbound" is
// running. Called from the event executor under its execution lock; not for concurrent use.
#include "platform/Facilities.h"
#include "platform/ProcessLauncher.h"
#include "service/host/ServiceCtrl.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CUnboundOperator {
public:
    struct Tool {
        std::string path; // the control tool
        std::string conf; // the resolver configuration given with -c
    };

    // Opens the client for the service "unbound" through the machine's facilities, with the
    // machine's resolver paths. A missing service is logged; the operator then stays without a
    // client.
    explicit CUnboundOperator(const zarv::platform::Facilities& facilities);
    // The same with a given client (null: none), tool and process launcher.
    CUnboundOperator(std::shared_ptr<CServiceCtrl> client, Tool tool,
                     std::shared_ptr<zarv::platform::IProcessLauncher> launcher);

    // True when the service is stopped at the end or there is no client.
    bool StopResolver();
    void ForwardAdd(const std::string& zone, const std::string& servers);
    void ForwardRemove(const std::string& zone);
    // The tool's forward listing; empty when it could not be read.
    std::wstring ListForwards();
    void RemoveAllForwards();
    // The resolver's listening interfaces; false when they could not be read.
    bool GetInterfaces(std::vector<std::string>& list);

    // The service control client, null when the service was not installed.
    std::shared_ptr<CServiceCtrl> ServiceCtrl() const { return client_; }

    // A tool run that has not ended by then is killed.
    static constexpr std::chrono::milliseconds kToolTimeLimit{30000};

private:
    bool IsRunning();
    // Runs one tool command while the service runs. A command with a word that reads as an
    // option is refused with the warning `refusal`; a run that could not start or was killed
    // at the time limit is a warning too. The run's result (its output cut at the first zero
    // byte) when the tool ended by itself, otherwise nothing.
    std::optional<zarv::platform::ProcessResult> RunChecked(const std::vector<std::string>& command, bool capture,
                                                            const std::string& refusal);

    std::shared_ptr<CServiceCtrl> client_;
    Tool tool_;
    std::shared_ptr<zarv::platform::IProcessLauncher> launcher_;
};

using CUnboundOperatorPtr = std::shared_ptr<CUnboundOperator>;
