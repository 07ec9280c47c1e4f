// Test support for the updater: a local HTTP or HTTPS server on 127.0.0.1 (cpp-httplib) with a
// certification authority made for the test process, helpers to build game folders, and a
// second process that holds an update folder's lock. Adds to the generic helpers of
// kvtest/support.h (TempDir, write_file, read_file), in the same namespace. Header-only;
// included by the updater's tests and the shell's updater tests.
#pragma once

#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvtest/support.h"
#include "kvupdate/digest.h"
#include "kvupdate/manifest.h"
#include "kvupdate/update_run.h"

namespace kvtest {

namespace fs = std::filesystem;

// A test certification authority and a server certificate for 127.0.0.1 and localhost signed
// by it, made once per test process with the openssl command-line tool.
class TestCa {
 public:
  static const TestCa& get() {
    static TestCa ca;
    return ca;
  }
  fs::path ca_pem() const { return dir_ / "ca.pem"; }
  fs::path cert_pem() const { return dir_ / "server.pem"; }
  fs::path key_pem() const { return dir_ / "server.key"; }

 private:
  TestCa() {
    const std::string d = dir_.path().string();
    write_file(dir_ / "ext.cnf",
               "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "basicConstraints=CA:FALSE\n");
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd '" + d + "' && openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=KvUpdaterTestCA"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req" +
        ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf";
    if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) != 0) {
      std::fprintf(stderr, "kvtest::TestCa: the openssl tool failed in %s\n", d.c_str());
      std::abort();
    }
  }
  TempDir dir_;
};

// One request as the server saw it.
struct SeenRequest {
  std::string path;
  std::string query;  // the raw target's part after "?", empty when none
  httplib::Headers headers;
  int remote_port = 0;
};

// An HTTP (or HTTPS, with TestCa's certificate) server on 127.0.0.1 and a free port, serving
// on its own thread from construction until destruction. Routes are added through http()
// before the first request.
class TestServer {
 public:
  explicit TestServer(bool tls = false) : tls_(tls) {
    if (tls) {
      const TestCa& ca = TestCa::get();
      server_ = std::make_unique<httplib::SSLServer>(ca.cert_pem().c_str(), ca.key_pem().c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    server_->set_keep_alive_timeout(1);
    server_->set_tcp_nodelay(true);
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      SeenRequest seen{req.path, "", req.headers, req.remote_port};
      if (auto q = req.target.find('?'); q != std::string::npos)
        seen.query = req.target.substr(q + 1);
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(seen));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
      std::fprintf(stderr, "kvtest::TestServer: cannot bind 127.0.0.1\n");
      std::abort();
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // A stop() that came before the thread listened would be lost, and the destructor would
    // wait for ever on a server that no test asked anything.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~TestServer() {
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  httplib::Server& http() { return *server_; }
  int port() const { return port_; }
  // True once the destructor began: long-running handlers end early then.
  bool stopping() const { return stopping_; }
  std::string origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string url(const std::string& path) const { return origin() + path; }

  std::vector<SeenRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  size_t count(const std::string& path) {
    size_t n = 0;
    for (const auto& r : seen()) n += r.path == path;
    return n;
  }

  // Serves `files` (path below `prefix` -> bytes) with status 200.
  void serve_files(const std::string& prefix, std::map<std::string, std::string> files) {
    auto shared = std::make_shared<std::map<std::string, std::string>>(std::move(files));
    server_->Get(prefix + "(.*)", [shared](const httplib::Request& req, httplib::Response& res) {
      auto it = shared->find(req.matches[1].str());
      if (it == shared->end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
  }

 private:
  bool tls_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<SeenRequest> seen_;
};

// A game version: path -> content. Builds its manifest and writes it as a folder.
struct GameFiles {
  std::string version;
  std::map<std::string, std::string> files;
  std::optional<std::string> base;

  kv::Manifest manifest() const {
    kv::Manifest m{version, base, {}};
    for (const auto& [path, bytes] : files) {
      m.files.push_back({path, bytes.size(), kv::sha256_hex(bytes)});
    }
    return m;
  }
  std::string manifest_json() const { return kv::write_manifest_json(manifest()); }
  void write_to(const fs::path& dir) const {
    for (const auto& [path, bytes] : files) write_file(dir / path, bytes);
    write_file(dir / "version.json", manifest_json());
  }
};

// Every file of `dir` (relative path -> content), "version.json" included.
inline std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file())
      out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  }
  return out;
}

// A process that holds the update lock of `update_dir` from its construction until end() or
// the destructor kills it. It is forked and makes only async-signal-safe calls, so the test
// process may have threads.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& update_dir) {
    const std::string file = kv::lock_file_path(update_dir).string();
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      alarm(60);
      const int fd = open(file.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char ok = '0';
    locked_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~LockHolder() { end(); }
  bool locked() const { return locked_; }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

}  // namespace kvtest
