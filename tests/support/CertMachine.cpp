/*
 * Prepares root-run tests of certificate deployment for the nobody account. Files and folders are
 * made and then handed to that user, and certutil listings are read as that user. CertMachine sets
 * up nobody's home, a throwaway CA in the product folder and the browser's profile folder. When a
 * prerequisite is missing, the constructor sets skip and returns early, so later fields are only
 * filled in when skip was never set.
 */
#include "support/CertMachine.h"

#include "platform/Machine.h"
#include "platform/linux/ProcessLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using namespace zarv::platform;
using namespace std::chrono_literals;

namespace zarv::test {

// The stream is scoped so the file is flushed and closed before its owner changes; a failed write
// returns false without calling chown.
bool WriteFileAs(const fs::path& p, const std::string& text, const UserAccount& user)
{
    {
        std::ofstream out(p, std::ios::binary);
        out << text;
        if (!out)
            return false;
    }
    return ::chown(p.c_str(), user.uid, user.gid) == 0;
}

// Creates the path, then gives each level to the user, walking up from p and stopping at the
// user's home or at the filesystem root. For home/.mozilla/firefox it changes the owner of firefox
// and .mozilla, but not of home.
bool MakeFoldersAs(const fs::path& p, const UserAccount& user)
{
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec)
        return false;
    for (fs::path q = p; q.has_relative_path() && q != user.home; q = q.parent_path())
        if (::chown(q.c_str(), user.uid, user.gid) != 0)
            return false;
    return true;
}

// Runs certutil -L on the database as the user, with a 30 s limit. Only the captured output is
// returned, so a failed run yields whatever it printed.
std::string CertutilList(const std::string& certutil, const std::string& db, const UserAccount& user)
{
    ProcessOptions o;
    o.capture = true;
    o.timeLimit = 30s;
    o.runAs = user;
    return CProcessLauncher().Run({certutil, "-L", "-d", db}, o).output;
}

// True when some line begins with the product's nickname prefix and also contains the trust text "
// CT,, ".
bool HasOstrelCloud(const std::string& listing)
{
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Ostrel Cloud ", 0) == 0 && line.find(" CT,, ") != std::string::npos)
            return true;
    return false;
}

CertMachine::CertMachine()
{
    if (::geteuid() != 0) {
        skip = "needs root to run certutil as another user";
        return;
    }
    if (!fs::exists("/usr/bin/certutil")) {
        skip = "certutil is missing (package libnss3-tools)";
        return;
    }
    // Others may only traverse the scratch root, which is enough for nobody to reach the product
    // folder below it.
    fs::permissions(root.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::string problem;
    if (!LookUpUser("nobody", nobody, problem)) {
        skip = "no account nobody: " + problem;
        return;
    }
    // nobody's home is created if needed, owned by nobody and closed to everyone else.
    fs::create_directories(nobody.home);
    ::chown(nobody.home.c_str(), nobody.uid, nobody.gid);
    ::chmod(nobody.home.c_str(), 0700);
    // The product's certificate, readable by everyone like the shipped one.
    const fs::path product = fs::path(ProductDir());
    fs::create_directories(product);
    ProcessOptions o;
    o.timeLimit = 30s;
    o.capture = true;
    // A self-signed CA valid for 2 days, marked CA:TRUE; -nodes leaves its key unencrypted.
    const auto made = CProcessLauncher().Run(
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", (product / "k.pem").string(), "-out",
         (product / "ca.pem").string(), "-subj", "/CN=Zarv Test CA", "-days", "2", "-addext",
         "basicConstraints=critical,CA:TRUE"},
        o);
    // A DER copy of the CA is made next to the PEM file.
    const auto der = CProcessLauncher().Run(
        {"openssl", "x509", "-in", (product / "ca.pem").string(), "-outform", "DER", "-out", (product / "ca.der").string()},
        o);
    if (!made.Succeeded() || !der.Succeeded()) {
        skip = "openssl could not make a test CA: " + made.output + der.output;
        return;
    }
    // Each folder from the product folder up to, but not including, the scratch root is made 0755,
    // and ca.der 0644, so nobody can read the certificate.
    for (fs::path p = product; p != root.path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    ::chmod((product / "ca.der").c_str(), 0644);
    // The deployment record is for session 2 and user nobody, and points at the system certutil.
    record = MakeCertificateDeployment(2, nobody);
    record.certutilPath = L"/usr/bin/certutil";
    // The profile list's parent folder must exist and belong to nobody, or the whole machine is
    // skipped.
    firefox = FirefoxProfileListPath(nobody).parent_path();
    if (!MakeFoldersAs(firefox, nobody))
        skip = "cannot make " + firefox.string() + " for nobody";
}

} // namespace zarv::test
