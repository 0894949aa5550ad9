// The README's recipe for converting over several machines, run for real:
// GNU parallel with --sshlogin against an sshd the test starts on
// 127.0.0.1, whose two names stand for two machines. The other side's home
// is a folder of the test, and pcxconv there is the build's binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "file_tree.h"
#include "pcx_encoder.h"
#include "process.h"
#include "reference_model.h"
#include "run_program.h"

using pcxtest::Bytes;
using pcxtest::message;

namespace {

using Lines = std::vector<std::string>;

// The program's path in PATH or in the folders of system daemons, or "".
std::string find_program(const std::string& name) {
    std::string folders = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    folders += ":/usr/sbin:/sbin:/usr/local/sbin";
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::string path = folders.substr(start, end - start) + "/" + name;
        if (end > start && access(path.c_str(), X_OK) == 0) return path;
        start = end + 1;
    }
    return "";
}

using pcxtest::shell_quote;

// The README's block of commands that holds "--sshlogin".
std::string readme_recipe() {
    const std::string readme = pcxtest::read_file(std::string(PCXCONV_SOURCE_DIR) + "/README.md");
    const size_t at = readme.find("--sshlogin", readme.find("parallel -0 -X"));
    if (at == std::string::npos) return "";
    const size_t open = readme.rfind("```\n", at);
    const size_t close = readme.find("\n```", at);
    if (open == std::string::npos || close == std::string::npos) return "";
    return readme.substr(open + 4, close + 1 - (open + 4));
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(fd);
    return port;
}

bool port_answers(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool answered = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return answered;
}

// An sshd of the test's own on 127.0.0.1, with a throw-away host key and a
// key for the user running the test; every session starts in the home the
// test gives it, with the build's pcxconv first on PATH. Stopped, with the
// client's shared connection, when the object goes.
class Sshd {
public:
    Sshd(const std::string& sshd, const std::string& folder, const std::string& bin,
         const std::string& home)
        : folder_(folder) {
        const std::string keys =
            "ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(folder + "/host_key") +
            " && ssh-keygen -q -t ed25519 -N '' -f " + shell_quote(folder + "/user_key") + " && cp " +
            shell_quote(folder + "/user_key.pub") + " " + shell_quote(folder + "/authorized_keys");
        if (pcxtest::run_shell(keys).status != 0) {
            problem_ = "ssh-keygen failed";
            return;
        }
        // As root, sshd wants its privilege separation folder.
        if (geteuid() == 0 && mkdir("/run/sshd", 0755) == 0) made_run_sshd_ = true;
        const passwd* user = getpwuid(geteuid());
        const std::string user_name = user ? user->pw_name : "root";
        for (int attempt = 0; attempt < 5 && process_.pid < 0; ++attempt) {
            port_ = free_port();
            const std::string config = folder + "/sshd_config";
            pcxtest::write_file(
                config, as_bytes("ListenAddress 127.0.0.1\n"
                                 "Port " +
                                 std::to_string(port_) +
                                 "\n"
                                 "HostKey " +
                                 folder +
                                 "/host_key\n"
                                 "AuthorizedKeysFile " +
                                 folder +
                                 "/authorized_keys\n"
                                 "AllowUsers " +
                                 user_name +
                                 "\n"
                                 "PidFile none\n"
                                 "StrictModes no\n"
                                 "UsePAM no\n"
                                 "PasswordAuthentication no\n"
                                 "KbdInteractiveAuthentication no\n"
                                 "PermitRootLogin prohibit-password\n"
                                 "LoginGraceTime 30\n"
                                 "MaxStartups 100\n"
                                 "MaxSessions 100\n"
                                 "SetEnv HOME=" +
                                 home + " PATH=" + bin +
                                 ":/usr/bin:/bin\n"
                                 "ForceCommand cd && exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"\n"));
            pcxtest::Launch launch;
            launch.command = {sshd, "-D", "-e", "-f", config};
            process_ = pcxtest::start_process(launch);
            if (!pcxtest::wait_until([&] { return port_answers(port_); }, 10)) {
                log_ = pcxtest::wait_for(process_, 5).err;
                process_.pid = -1;
            }
        }
        if (process_.pid < 0) {
            problem_ = "sshd didn't start: " + log_;
            return;
        }
        client_config_ = folder + "/ssh_config";
        pcxtest::write_file(client_config_,
                            as_bytes("Host " + hosts_[0] + " " + hosts_[1] +
                                     "\n"
                                     "  HostName 127.0.0.1\n"
                                     "  Port " +
                                     std::to_string(port_) +
                                     "\n"
                                     "  User " +
                                     user_name +
                                     "\n"
                                     "  IdentityFile " +
                                     folder +
                                     "/user_key\n"
                                     "  IdentitiesOnly yes\n"
                                     "  IdentityAgent none\n"
                                     "  StrictHostKeyChecking no\n"
                                     "  UserKnownHostsFile /dev/null\n"
                                     "  GlobalKnownHostsFile /dev/null\n"
                                     "  BatchMode yes\n"
                                     "  LogLevel ERROR\n"
                                     "  ConnectTimeout 10\n"
                                     "  ServerAliveInterval 10\n"
                                     // One connection shared by every ssh, rsync among
                                     // them: a new one per file would take most of the time.
                                     "  ControlMaster auto\n"
                                     "  ControlPath " +
                                     folder +
                                     "/cm-%C\n"
                                     "  ControlPersist 60\n"));
        // The shared connection, made before the many ssh that share it.
        const auto login = pcxtest::run_shell("timeout -s KILL 30 " + ssh() + " " + hosts_[0] +
                                              " 'echo \"$HOME\"; command -v pcxconv'");
        if (login.status != 0 || login.out != home + "\n" + bin + "/pcxconv\n")
            problem_ = "no session as planned: " + login.out + login.err;
    }

    ~Sshd() {
        if (!client_config_.empty())
            pcxtest::run_shell("timeout -s KILL 10 " + ssh() + " -O exit " + hosts_[0]);
        if (process_.pid > 0) {
            kill(process_.pid, SIGTERM);
            pcxtest::wait_for(process_, 10);
        }
        if (made_run_sshd_) rmdir("/run/sshd");
    }

    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    const std::string& problem() const { return problem_; }
    // The ssh command for the sessions, as GNU parallel takes it in PARALLEL_SSH.
    std::string ssh() const { return "ssh -F " + shell_quote(client_config_); }
    // Two names for this sshd: two machines to spread the runs over.
    std::string logins() const { return hosts_[0] + "," + hosts_[1]; }

private:
    static Bytes as_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

    std::string folder_;
    std::string client_config_;
    std::string problem_;
    std::string log_;
    const std::string hosts_[2] = {"pcxconv-test-a", "pcxconv-test-b"};
    int port_ = 0;
    pcxtest::Process process_;
    bool made_run_sshd_ = false;
};

Bytes image(int width, int height, int planes, uint32_t seed) {
    pcxtest::Header header = pcxtest::make_header(width, height, 8, planes);
    for (size_t i = 0; i < header.color_map.size(); ++i)
        header.color_map[i] = static_cast<uint8_t>(i * 5 + seed);
    return pcxtest::encode_pcx(header, pcxtest::sample_bytes(pcxtest::decoded_size(header), seed),
                               0, planes == 1 ? pcxtest::sample_bytes(768, seed) : Bytes{});
}

Bytes cut(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

TEST(ManyMachines, TheReadmeRecipeBringsEveryOutputBackComplete) {
    const char* needed[] = {"sshd", "ssh", "ssh-keygen", "parallel", "rsync"};
    for (const char* program : needed) {
        if (find_program(program).empty())
            GTEST_SKIP() << "needs sshd, ssh, ssh-keygen, GNU parallel and rsync; " << program
                         << " is missing";
    }
    std::string recipe = readme_recipe();
    const std::string logins = "host1,host2";
    const size_t hosts = recipe.find(logins);
    ASSERT_NE(hosts, std::string::npos) << "no recipe with --sshlogin host1,host2 in the README";

    pcxtest::ScratchFolder folder("machines");
    for (const char* part :
         {"bin", "remote-home", "here/photos/a", "here/photos/b c", "local-home/.parallel"})
        pcxtest::make_folders(folder / part);
    ASSERT_EQ(symlink(PCXCONV_BINARY, (folder / "bin/pcxconv").c_str()), 0);
    // No notice asking for a citation on the first run of parallel.
    pcxtest::write_file(folder / "local-home/.parallel/will-cite", {});
    Sshd sshd(find_program("sshd"), folder.path(), folder / "bin", folder / "remote-home");
    ASSERT_EQ(sshd.problem(), "");
    recipe.replace(hosts, logins.size(), sshd.logins());
    pcxtest::write_file(folder / "recipe.sh", Bytes(recipe.begin(), recipe.end()));

    // Names with spaces and quotes; a file cut short; one of each layout.
    const struct {
        const char* name;
        Bytes bytes;
    } files[] = {
        {"photos/one.pcx", image(40, 30, 3, 1)},
        {"photos/a/two.PCX", image(33, 20, 1, 2)},
        {"photos/a/five.pcx", image(300, 100, 4, 3)},
        {"photos/b c/thr ee.pcx", image(17, 9, 3, 4)},
        {"photos/b c/it's.pcx", image(64, 64, 1, 5)},
        {"photos/a/bad.pcx", cut(image(200, 50, 3, 6), 900)},
    };
    for (const auto& file : files)
        pcxtest::write_file(folder / ("here/" + std::string(file.name)), file.bytes);

    const auto run = pcxtest::run_shell("cd " + shell_quote(folder / "here") +
                                        " && HOME=" + shell_quote(folder / "local-home") +
                                        " PARALLEL_SSH=" + shell_quote(sshd.ssh()) +
                                        " timeout -s KILL 180 sh " + shell_quote(folder / "recipe.sh"));
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.status, 1) << "one run had a failed file\n" << run.err;

    // What was said: the failed file by its name, the count of its run,
    // and parallel's warning about -X with --sshlogin.
    int named = 0, counted = 0;
    for (const std::string& line : run.messages) {
        unsigned failed = 0, total = 0;
        char rest = 0;
        if (line == message("photos/a/bad.pcx: unexpected end of file")) {
            ++named;
        } else if (sscanf(line.c_str(), "pcxconv: %u of %u files failed%c", &failed, &total,
                          &rest) == 2 &&
                   failed == 1) {
            ++counted;
        } else {
            EXPECT_EQ(line, "parallel: Warning: Using -X or -m with --sshlogin may fail.");
        }
    }
    EXPECT_EQ(named, 1) << run.err;
    EXPECT_EQ(counted, 1) << run.err;

    // Every output came back, complete, as a run here makes it.
    Lines outputs;
    for (const auto& file : files) {
        if (std::string(file.name) == "photos/a/bad.pcx") continue;
        const std::string base =
            std::string(file.name).substr(std::string(file.name).rfind('/') + 1);
        outputs.push_back(base.substr(0, base.rfind('.')) + ".ppm");
        const auto alone = pcxtest::run_pcxconv(file.bytes);
        ASSERT_EQ(alone.status, 0);
        EXPECT_TRUE(pcxtest::read_file(folder / ("here/ppm/" + outputs.back())) == alone.out)
            << outputs.back();
    }
    std::sort(outputs.begin(), outputs.end());
    EXPECT_EQ(pcxtest::folder_entries(folder / "here/ppm"), outputs);

    // Nothing left on the other side, not even a temporary output.
    const auto left = pcxtest::run_shell("find " + shell_quote(folder / "remote-home") + " -type f");
    EXPECT_EQ(left.out, "");
}

}  // namespace
