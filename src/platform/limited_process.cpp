/*
 * Runs a helper program under limits and collects its stdout, with one implementation for Windows
 * and one for POSIX, chosen by _WIN32. Both fix a deadline first, create the output pipe, start
 * the child with its limits in place, then alternate between reading the pipe and checking the
 * deadline. The parent gives up its own write end before it reads, so that the pipe can end
 * together with the child. A setup step that fails returns early with the outcome still at
 * NotStarted and the system's error in detail. Once the parent has killed the child, the reason it
 * recorded stands, and the exit status is not consulted. Each call owns its handles through small
 * RAII wrappers and shares no state with other calls.
 */
#include "platform/limited_process.h"

#include <chrono>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#endif

namespace brisquel {
namespace {

using Clock = std::chrono::steady_clock;

// Fractions of a millisecond are cut off, so 0.9 ms left gives 0; callers treat 0 or less as the
// deadline passed. The steady clock keeps changes of the system time from moving the deadline.
long long millisLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
}

}  // namespace

#ifdef _WIN32

namespace {

// Converts in two passes, the first only to measure. The length is passed explicitly, so n counts
// no terminator: the two UTF-8 bytes of "é" give n = 1. Empty input returns early because the
// system call rejects a length of 0.
std::wstring wide(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), out.data(), n);
  return out;
}

std::string utf8(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// One argument quoted the way CommandLineToArgvW and the C run-time read it.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty line means this is the first argument, the program itself, which gets no space before
  // it.
  if (!line.empty()) line += L' ';
  // An empty argument must still be quoted, or it would vanish from the child's argument list.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  // Backslashes are counted in runs because their meaning depends on what follows: they are
  // literal unless the run ends at a quote.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      // Doubled for the run itself, plus one to escape the quote: a"b becomes "a\"b", and a\"b,
      // with one backslash before the quote, gets three.
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += arg[i];
    }
  }
  line += L'"';
}

// Sole owner of a Windows handle. Both null and INVALID_HANDLE_VALUE count as empty, since
// CreateFileW reports failure with the latter and the other calls here with null.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE handle) : h(handle) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE handle = nullptr) {
    if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    h = handle;
  }
};

// Call it directly after the failing function: a later system call may replace the thread's error
// code.
std::string lastError(const char* what) { return std::string(what) + " failed (" + std::to_string(GetLastError()) + ")"; }

}  // namespace

LimitedRun runLimited(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessLimits& limits) {
  LimitedRun outcome;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.wallSeconds);

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readRaw = nullptr;
  HANDLE writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, &inherit, 0)) {
    outcome.detail = lastError("CreatePipe");
    return outcome;
  }
  Handle readEnd(readRaw);
  Handle writeEnd(writeRaw);
  // The pipe was created with both ends inheritable; the child is to get the write end only.
  SetHandleInformation(readEnd.h, HANDLE_FLAG_INHERIT, 0);
  Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         OPEN_EXISTING, 0, nullptr));

  // Closing this handle, on whichever return, ends all processes still in the job, including those
  // the child itself started there.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) {
    outcome.detail = lastError("CreateJobObject");
    return outcome;
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_PROCESS_MEMORY | JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE |
                                          JOB_OBJECT_LIMIT_PROCESS_TIME |
                                          JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  // The limit is counted in units of 100 ns: 20 seconds become 200,000,000.
  info.BasicLimitInformation.PerProcessUserTimeLimit.QuadPart = LONGLONG(limits.cpuSeconds) * 10'000'000LL;
  info.ProcessMemoryLimit = SIZE_T(limits.memoryBytes);
  if (!SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof(info))) {
    outcome.detail = lastError("SetInformationJobObject");
    return outcome;
  }

  std::wstring line;
  appendQuoted(line, wide(program));
  for (const std::string& arg : arguments) appendQuoted(line, wide(arg));
  // Passed separately from the command line, so the system starts exactly this path instead of
  // parsing a program name out of the line. The line itself must be a writable buffer, which
  // CreateProcessW may modify.
  const std::wstring application = wide(program);

  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nul.h;
  startup.hStdOutput = writeEnd.h;
  startup.hStdError = nul.h;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, TRUE,
                      CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup,
                      &process)) {
    outcome.detail = lastError("CreateProcess");
    return outcome;
  }
  Handle processHandle(process.hProcess);
  Handle thread(process.hThread);
  // Into the job before it runs a single instruction.
  if (!AssignProcessToJobObject(job.h, processHandle.h)) {
    outcome.detail = lastError("AssignProcessToJobObject");
    // The suspended process is not in the job, so closing the job would not end it.
    TerminateProcess(processHandle.h, 1);
    return outcome;
  }
  ResumeThread(thread.h);
  thread.reset();
  writeEnd.reset();  // only the child holds the write end now

  bool killed = false;
  for (;;) {
    DWORD available = 0;
    // ReadFile on an empty pipe would block past the deadline, so it is called only when bytes are
    // known to be waiting.
    if (PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      char buffer[65536];
      DWORD got = 0;
      const DWORD want = available < sizeof(buffer) ? available : DWORD(sizeof(buffer));
      if (ReadFile(readEnd.h, buffer, want, &got, nullptr) && got > 0) {
        // The chunk that would pass the cap is dropped whole, so output never exceeds
        // maxOutputBytes and may end somewhat below it.
        if (outcome.output.size() + got > limits.maxOutputBytes) {
          TerminateJobObject(job.h, 1);
          outcome.end = LimitedRun::End::OutputTooLong;
          killed = true;
          break;
        }
        outcome.output.append(buffer, got);
        continue;
      }
    }
    const long long left = millisLeft(deadline);
    if (left <= 0) {
      TerminateJobObject(job.h, 1);
      outcome.end = LimitedRun::End::TimedOut;
      killed = true;
      break;
    }
    // Waits 20 ms at most, so the pipe is looked at again before a busy child fills it and stalls;
    // the child's end cuts the wait short.
    if (WaitForSingleObject(processHandle.h, DWORD(left < 20 ? left : 20)) == WAIT_OBJECT_0) {
      // Whatever is still in the pipe.
      DWORD got = 0;
      char buffer[65536];
      while (PeekNamedPipe(readEnd.h, nullptr, 0, nullptr, &available, nullptr) && available > 0 &&
             ReadFile(readEnd.h, buffer, available < sizeof(buffer) ? available : DWORD(sizeof(buffer)), &got,
                      nullptr) &&
             got > 0) {
        if (outcome.output.size() + got > limits.maxOutputBytes) {
          outcome.end = LimitedRun::End::OutputTooLong;
          // The child has already ended here; the flag only keeps its exit code from replacing
          // OutputTooLong.
          killed = true;
          break;
        }
        outcome.output.append(buffer, got);
      }
      break;
    }
  }
  // Terminating a job does not wait for its processes to be gone. After a normal end this returns
  // at once.
  WaitForSingleObject(processHandle.h, 5000);
  if (killed) return outcome;
  DWORD code = 0;
  GetExitCodeProcess(processHandle.h, &code);
  // NTSTATUS error codes (0xC…) are what a crash or the job's limits leave.
  if (code >= 0xC0000000u) {
    outcome.end = LimitedRun::End::Crashed;
  } else {
    outcome.end = LimitedRun::End::Exited;
    outcome.exitCode = int(code);
  }
  return outcome;
}

std::string thisModuleFolder() {
  HMODULE module = nullptr;
  // The address of this very function identifies the module, which gives the library's path rather
  // than the executable's. The reference count is left unchanged, so there is nothing to release.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&thisModuleFolder), &module))
    return std::string();
  std::wstring path(32768, L'\0');
  const DWORD n = GetModuleFileNameW(module, path.data(), DWORD(path.size()));
  // A result as long as the buffer means the path was cut off.
  if (n == 0 || n >= path.size()) return std::string();
  path.resize(n);
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string() : utf8(path.substr(0, slash));
}

#else

namespace {

// Sole owner of a file descriptor. Empty is -1, because 0 is a valid descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

}  // namespace

LimitedRun runLimited(const std::string& program, const std::vector<std::string>& arguments,
                          const ProcessLimits& limits) {
  LimitedRun outcome;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.wallSeconds);

  // Everything the child needs is prepared before the fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argStore;
  argStore.reserve(arguments.size() + 1);
  argStore.push_back(program);
  argStore.insert(argStore.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers are taken only after argStore is complete: adding a string later could move the
  // others and leave argv dangling.
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  const rlimit memory{rlim_t(limits.memoryBytes), rlim_t(limits.memoryBytes)};
  // The soft limit sends SIGXCPU, the hard one SIGKILL a second later: with the default, at 20 and
  // 21 seconds.
  const rlimit cpu{rlim_t(limits.cpuSeconds), rlim_t(limits.cpuSeconds) + 1};
  const rlimit noCore{0, 0};

  int pipeFds[2];
  // Close-on-exec is set as the pipe is created, so a program started by another thread at that
  // moment cannot inherit the write end and hold the pipe open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    outcome.detail = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  Fd readEnd(pipeFds[0]);
  Fd writeEnd(pipeFds[1]);
  Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  // A pipe that reports exec's failure: closed by a successful exec.
  int execFds[2];
  if (::pipe2(execFds, O_CLOEXEC) != 0) {
    outcome.detail = std::string("pipe: ") + std::strerror(errno);
    return outcome;
  }
  Fd execRead(execFds[0]);
  Fd execWrite(execFds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) {
    outcome.detail = std::string("fork: ") + std::strerror(errno);
    return outcome;
  }
  // The limits are set between fork and exec: they bind the child alone and stay in force across
  // exec.
  if (pid == 0) {
    ::setrlimit(RLIMIT_AS, &memory);
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (devNull.fd >= 0) {
      ::dup2(devNull.fd, STDIN_FILENO);
      ::dup2(devNull.fd, STDERR_FILENO);
    }
    ::dup2(writeEnd.fd, STDOUT_FILENO);
    // Nothing else of the station's is handed on.
    ::syscall(SYS_close_range, 3u, ~0u, 4u /* CLOSE_RANGE_CLOEXEC */);
    ::execv(argv[0], argv.data());
    // Reached only when execv has failed. errno is saved before write can change it, and _exit
    // leaves without running the parent's exit handlers or flushing its copied buffers.
    const int error = errno;
    (void)!::write(execWrite.fd, &error, sizeof(error));
    ::_exit(127);
  }
  // While the parent held either write end, the matching read below would never see the end of its
  // pipe.
  writeEnd.reset();
  execWrite.reset();
  {
    int error = 0;
    ssize_t got;
    // Blocks until exec settles the matter: 0 bytes when it succeeded and closed the pipe, a whole
    // int when it failed.
    do got = ::read(execRead.fd, &error, sizeof(error));
    while (got < 0 && errno == EINTR);
    if (got == sizeof(error)) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      outcome.detail = std::string("exec: ") + std::strerror(error);
      return outcome;
    }
  }

  bool killed = false;
  // Called only before waitpid has reaped the child, so pid cannot have passed to another process.
  auto kill = [&](LimitedRun::End why) {
    ::kill(pid, SIGKILL);
    outcome.end = why;
    killed = true;
  };
  char buffer[65536];
  for (;;) {
    const long long left = millisLeft(deadline);
    if (left <= 0) {
      kill(LimitedRun::End::TimedOut);
      break;
    }
    pollfd p{readEnd.fd, POLLIN, 0};
    // Waits a second at most before the deadline is checked again, and no longer than the time
    // left: 300 ms left means a wait of 300 ms. A closed pipe wakes it too, and read then returns
    // 0.
    const int ready = ::poll(&p, 1, int(left < 1000 ? left : 1000));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t got = ::read(readEnd.fd, buffer, sizeof(buffer));
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // the child closed its end
    if (outcome.output.size() + size_t(got) > limits.maxOutputBytes) {
      kill(LimitedRun::End::OutputTooLong);
      break;
    }
    outcome.output.append(buffer, size_t(got));
  }
  // A child that closed stdout is given what is left of its time to end.
  int status = 0;
  for (;;) {
    // Blocks only once SIGKILL has been sent; until then it returns 0 for a running child, so that
    // the deadline can be checked.
    const pid_t done = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) return outcome;
    if (done == 0) {
      if (millisLeft(deadline) <= 0) {
        kill(LimitedRun::End::TimedOut);
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // The status would show SIGKILL and read as Crashed, so the recorded reason is kept.
  if (killed) return outcome;
  if (WIFEXITED(status)) {
    outcome.end = LimitedRun::End::Exited;
    outcome.exitCode = WEXITSTATUS(status);
  } else {
    // Without WUNTRACED only ended children are reported, so one that did not exit was ended by a
    // signal, SIGXCPU from the processor limit included.
    outcome.end = LimitedRun::End::Crashed;
  }
  return outcome;
}

std::string thisModuleFolder() {
  Dl_info info{};
  // Looks up the module that contains this function: /opt/app/lib/libx.so gives /opt/app/lib, and
  // a name without a slash gives an empty string.
  if (!::dladdr(reinterpret_cast<const void*>(&thisModuleFolder), &info) || !info.dli_fname) return std::string();
  const std::string path(info.dli_fname);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

#endif

}  // namespace brisquel
