/*
 * Tests RunServiceProgram, the program entry that looks at the first command-line argument and
 * then installs, removes, starts or stops the registration, runs the service in-process, or hands
 * it to the service dispatcher. The fixture fills Facilities with a FakeServiceHost whose
 * dispatcher fails as it would from a console, a FakeWaitClock, and a service database in a
 * scratch folder. Its factory records the log folder it is given and keeps the EntryService it
 * builds, so tests can see which lifecycle calls happened. Results are judged from the exit
 * status, the output stream, the names the host dispatched, and the files in the product's log
 * folder.
 */
#include "service/host/ServiceEntry.h"

#include "platform/Machine.h"
#include "platform/TextConv.h"
#include "platform/standin/ServiceDatabase.h"
#include "platform/standin/ServiceRecords.h"
#include "support/FakeServiceHost.h"
#include "support/FakeServiceManager.h"
#include "support/ScratchRoot.h"
#include "support/TestFiles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace zarv::platform;
using zarv::test::FakeService;
using zarv::test::FakeServiceHost;
using zarv::test::FakeServiceManager;
using zarv::test::FakeWaitClock;
using zarv::test::ScratchRoot;

namespace {

namespace fs = std::filesystem;

class EntryService : public CBaseService {
public:
    // The host is kept as well as given to the base, so that Run can raise the host's stop signal.
    EntryService(const std::wstring& name, const std::wstring& display, std::shared_ptr<FakeServiceHost> host)
        : CBaseService(name, display, host), host_(std::move(host))
    {
    }
    bool initResult = true;
    std::vector<std::string> calls;

    bool Init() override
    {
        calls.push_back("Init");
        return initResult;
    }
    // In a standalone run the stop signal leads to OnStop while Run is still going, so OnStop is
    // recorded after Run.
    void Run() override
    {
        calls.push_back("Run");
        // What SIGINT or SIGTERM does in a console run.
        if (host_->stopSignal)
            host_->stopSignal();
    }
    void Cleanup() override { calls.push_back("Cleanup"); }
    void OnStop() override { calls.push_back("OnStop"); }
    void OnSessionChange(uint32_t, const SessionNotification*) override { calls.push_back("OnSessionChange"); }

private:
    std::shared_ptr<FakeServiceHost> host_;
};

class ServiceEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host = std::make_shared<FakeServiceHost>();
        host->dispatcherError = kErrorFailedServiceControllerConnect; // as from a console
        facilities.serviceHost = host;
        facilities.clock = std::make_shared<FakeWaitClock>();
        // A default database under the fixture root; CommandTable swaps in a new one for each
        // case.
        UseDatabase(root.path());
    }

    // The stand-in service database in a scratch root.
    void UseDatabase(const fs::path& base)
    {
        const fs::path dir = base / "services";
        fs::create_directories(dir);
        // Kept in the fixture as well as set as the service manager, so tests can create
        // registrations directly.
        database = std::make_shared<standin::CServiceDatabase>(dir);
        facilities.serviceManager = database;
    }

    int Run(std::vector<std::string> args)
    {
        // The program name goes first and a nullptr ends argv, as in a C argv; argc counts the
        // name but not the terminator.
        args.insert(args.begin(), "ostrel-cloud-zarv");
        std::vector<const char*> argv;
        for (const auto& a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        // Cleared on each run so that every call's output is checked on its own.
        out.str("");
        // The factory runs on every command, including install and remove, so service is set after
        // every Run.
        const ServiceFactory factory = [this](const std::wstring& name, const std::wstring& display,
                                              const std::wstring& logFolder) -> std::shared_ptr<CBaseService> {
            factoryLogFolder = logFolder;
            auto s = std::make_shared<EntryService>(name, display, host);
            s->initResult = initResult;
            service = s;
            return s;
        };
        return RunServiceProgram(static_cast<int>(args.size()), argv.data(), facilities, factory, out);
    }

    std::string Log() const
    {
        std::string all;
        // The error_code form makes a missing log folder give an empty string instead of throwing.
        const fs::path dir = zarv::text::WideToUtf8(ProductDir()) + "/log";
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec))
            all += zarv::test::ReadFileText(e.path());
        return all;
    }

    std::string Removed() const
    {
        // The removal text names the program's own module path.
        return "OsnZarv removed.\nYou must delete the file \"" + zarv::text::WideToUtf8(ModulePath()) +
               "\" yourself.\n";
    }

    ScratchRoot root;
    Facilities facilities;
    std::shared_ptr<FakeServiceHost> host;
    std::shared_ptr<standin::CServiceDatabase> database;
    std::shared_ptr<EntryService> service;
    std::wstring factoryLogFolder;
    bool initResult = true;
    std::ostringstream out;
};

// Every first argument with the installed and not-installed registration: console text and
// exit status, and which way the service object went.
TEST_F(ServiceEntryTest, CommandTable)
{
    struct Case {
        bool installed;
        std::vector<std::string> args;
        std::string output; // "<removed>" stands for the removed message
        int rc;
        std::vector<std::string> calls;
        bool dispatched;
    };
    // Only the first argument counts, and case does not matter. Install and remove exit 1, start
    // and stop exit 0, and arguments that match no command go to the dispatcher. The double-dash
    // standalone runs the lifecycle in-process.
    const std::vector<Case> cases = {
        {true, {"-install"}, "OsnZarv is already installed\n", 1, {}, false},
        {true, {"-INSTALL", "ignored"}, "OsnZarv is already installed\n", 1, {}, false},
        {false, {"-start"}, "OsnZarv is not installed\n", 0, {}, false},
        {false, {"-Stop"}, "OsnZarv is not installed\n", 0, {}, false},
        {false, {"-remove"}, "OsnZarv is not installed\n", 1, {}, false},
        {true, {"-ReMoVe", "-install"}, "<removed>", 1, {}, false},
        {true, {"-stop"}, "", 0, {}, false}, // installed and stopped: nothing to do, nothing printed
        {false, {}, "", 0, {}, true},
        {false, {"-unknown"}, "", 0, {}, true},
        {false, {"install"}, "", 0, {}, true},
        {false, {"--STANDALONE"}, "", 0, {"Init", "Run", "OnStop", "Cleanup"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        // A fresh scratch root for each case, so no registration carries over from one case to the
        // next.
        ScratchRoot caseRoot;
        UseDatabase(caseRoot.path());
        host->dispatched.clear();
        if (c.installed) {
            ServiceConfig config;
            config.name = L"OsnZarv";
            config.argv = {"/bin/true"};
            config.readiness = "reported";
            ASSERT_EQ(database->CreateService(config), 0u);
        }
        EXPECT_EQ(Run(c.args), c.rc);
        EXPECT_EQ(out.str(), c.output == "<removed>" ? Removed() : c.output);
        ASSERT_TRUE(service);
        EXPECT_EQ(service->calls, c.calls);
        // Only arguments that match no command reach the dispatcher, and it gets the service name.
        EXPECT_EQ(host->dispatched, c.dispatched ? std::vector<std::wstring>{L"OsnZarv"} : std::vector<std::wstring>{});
        // Every role logs the product block first, in the product's log folder.
        EXPECT_EQ(factoryLogFolder, ProductDir() + L"/log");
        const std::string log = Log();
        EXPECT_NE(log.find("info] ======== Product Info ======="), std::string::npos);
        EXPECT_NE(log.find("info] Product Version: 1.6.19"), std::string::npos);
    }
}

TEST_F(ServiceEntryTest, InstallRegistersTheProgramReportingItsOwnReadiness)
{
    EXPECT_EQ(Run({"-install"}), 1);
    // The text begins with the installed line; any further text is not checked.
    EXPECT_EQ(out.str().substr(0, 18), "OsnZarv installed\n");

    ServiceConfig config;
    // The registration is saved as a config file in a lower-case folder named after the service.
    ASSERT_TRUE(standin::ParseServiceConfig(zarv::test::ReadFileText(root.path() / "services" / "osnzarv" / "config"),
                                            config));
    EXPECT_EQ(config.name, L"OsnZarv");
    EXPECT_EQ(config.displayName, L"Ostrel Cloud Zarv");
    // The registered command line is just the module's own path.
    EXPECT_EQ(config.argv, std::vector<std::string>{zarv::text::WideToUtf8(ModulePath())});
    EXPECT_EQ(config.readiness, "reported");
    EXPECT_EQ(config.description, L"Manages roaming network connection to Ostrel Cloud.");
    EXPECT_EQ(config.serviceType, 0x10u);
    EXPECT_EQ(config.startType, 2u);

    // Installed and stopped: removed, and then gone.
    EXPECT_EQ(Run({"-remove"}), 1);
    EXPECT_EQ(out.str(), Removed());
    // The first remove deleted the registration, so a second one finds nothing.
    EXPECT_EQ(Run({"-remove"}), 1);
    EXPECT_EQ(out.str(), "OsnZarv is not installed\n");
}

TEST_F(ServiceEntryTest, InstallFailuresPrintTheErrorAndExitOne)
{
    auto manager = std::make_shared<FakeServiceManager>();
    // A create refused with access denied prints its code and exits 1.
    manager->createError = kErrorAccessDenied;
    facilities.serviceManager = manager;
    EXPECT_EQ(Run({"-install"}), 1);
    EXPECT_EQ(out.str(), "OsnZarv failed to install. Error 5\n");

    // A manager that cannot be opened gives the same text and code 5.
    facilities.serviceManager = nullptr; // the manager cannot be opened
    EXPECT_EQ(Run({"-install"}), 1);
    EXPECT_EQ(out.str(), "OsnZarv failed to install. Error 5\n");
}

TEST_F(ServiceEntryTest, RemoveKeepsARegistrationItCannotStop)
{
    auto manager = std::make_shared<FakeServiceManager>();
    const auto svc = manager->Add(L"OsnZarv");
    // The service is start pending and refuses the stop control, so remove fails with 1061 and the
    // registration stays.
    svc->script = {zarv::test::Status(kServiceStartPending, 0, 2000)};
    svc->stopError = kErrorServiceCannotAcceptCtrl;
    facilities.serviceManager = manager;
    EXPECT_EQ(Run({"-remove"}), 1);
    EXPECT_EQ(out.str(), "Can not remove OsnZarv. Error 1061\n");
    EXPECT_EQ(manager->services.count(L"OsnZarv"), 1u);
    EXPECT_NE(Log().find("ControlService failed: 1061"), std::string::npos);
}

TEST_F(ServiceEntryTest, AClientThatCannotBeCreatedIsLoggedAndReported)
{
    // The registration vanishes right after the installed test: the client's construction throws.
    auto manager = std::make_shared<FakeServiceManager>();
    manager->Add(L"OsnZarv");
    manager->openLimit = 3; // two installed tests and the removal's own open
    facilities.serviceManager = manager;
    // Building the removal's client throws once the open limit is reached; the exception text is
    // logged and the code 1060 is printed.
    EXPECT_EQ(Run({"-remove"}), 1);
    EXPECT_EQ(out.str(), "Can not remove OsnZarv. Error 1060\n");
    EXPECT_NE(Log().find("error] ServiceException:Service OsnZarv was not installed."), std::string::npos);

    for (const char* command : {"-start", "-stop"}) {
        manager->opens = 0;
        // For start and stop, the failed client construction prints nothing and still exits 0.
        manager->openLimit = 1; // the installed test only
        EXPECT_EQ(Run({command}), 0) << command;
        EXPECT_EQ(out.str(), "") << command;
    }
}

TEST_F(ServiceEntryTest, StandaloneRunsEvenWhenInitFails)
{
    // A false result from Init does not stop Run in a standalone run.
    initResult = false;
    EXPECT_EQ(Run({"--standalone"}), 0);
    EXPECT_EQ(service->calls, (std::vector<std::string>{"Init", "Run", "OnStop", "Cleanup"}));
    // Outside the service manager, no status is ever reported.
    EXPECT_TRUE(host->Reports().empty()); // no status outside the service manager
}

} // namespace
