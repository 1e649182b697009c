#include "engine/wire/connection.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <thread>

#include "engine/core/error_value.h"
#include "engine/core/errors.h"
#include "engine/core/globals.h"
#include "engine/core/log.h"
#include "engine/files/robust.h"
#include "engine/core/signals.h"

extern char** environ;

namespace vantrel::engine {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds QUIT_WAIT{5000};
constexpr milliseconds TERMINATE_WAIT{1000};
constexpr milliseconds KILL_WAIT{1000};
constexpr int PIPE_SIZE = 1 << 20;

const char* const BROKEN_MESSAGE = "The connection was left in the middle of a frame";

// Blocks SIGPIPE while writing so that a vanished reader gives EPIPE, not the end of the
// process; a SIGPIPE raised by our own write is consumed.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{0, 0};
      while (::sigtimedwait(&set_, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor numbered at least 10, so that setting up a child's 0-4 never clobbers it.
int high_fd(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fd);
  if (moved < 0) throw OSError(err);
  return moved;
}

}  // namespace

// --- ConnectionRequest -------------------------------------------------------------------

Value ConnectionRequest::to_value() const {
  return Value(Record{"ConnectionRequest", {{"function_string", Value(function_string)}, {"num_args", Value(num_args)}}});
}

std::optional<ConnectionRequest> ConnectionRequest::from_value(const Value& v) {
  if (!v.is<Record>() || v.get<Record>().tag != "ConnectionRequest") return std::nullopt;
  const Record& r = v.get<Record>();
  const Value* name = r.find("function_string");
  const Value* n = r.find("num_args");
  if (!name || !name->is<std::string>() || !n || !n->is<std::int64_t>()) return std::nullopt;
  return ConnectionRequest{name->get<std::string>(), n->get<std::int64_t>()};
}

std::string ConnectionRequest::display() const {
  return "ConnectionRequest: " + function_string + " with " + std::to_string(num_args) + " arguments";
}

// --- Connection, LocalConnection ---------------------------------------------------------


namespace {
LocalConnection* live_local_connection = nullptr;
}

LocalConnection::LocalConnection(std::int64_t number) {
  if (live_local_connection) throw InternalError("There can be only one LocalConnection in a process");
  live_local_connection = this;
  conn_number = number;
}

LocalConnection::~LocalConnection() { live_local_connection = nullptr; }

Item LocalConnection::reval(const std::string& name, std::vector<Item> args) {
  const RequesterScope own_account(nullptr);
  return call_operation(name, std::move(args));
}

// --- LowLevelPipeConnection --------------------------------------------------------------

// Waits until fd is ready for events, or a termination signal is pending (raised here as
// SignalException). The signal handlers' wake-up pipe is watched too, so that a signal that
// arrives just before the wait is not missed. Answers the revents of fd.
static void drain_stale_wakeup() {
  char buf[64];
  const int fd = signal_wakeup_fd();
  while (fd >= 0 && ::read(fd, buf, sizeof buf) > 0) {
  }
}

static short wait_for_fd(int fd, short events) {
  for (;;) {
    raise_if_signalled();
    pollfd p[2] = {{fd, events, 0}, {signal_wakeup_fd(), POLLIN, 0}};
    const int r = ::poll(p, p[1].fd >= 0 ? 2 : 1, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw os_error_from_errno();
    }
    if (p[0].revents) return p[0].revents;
    // Only the wake-up pipe: the loop raises the signal; a wake-up without one is dropped.
    if (pending_signal() == 0) drain_stale_wakeup();
  }
}

// Buffered reads from a descriptor. Besides answering reads, it can take in whatever the
// other side has already sent while this side waits to write (drain()), so that two
// processes writing large frames to each other at the same time never both block on full
// pipes; what was taken in is answered first.
class LowLevelPipeConnection::FdSource : public ByteSource {
 public:
  explicit FdSource(const int& fd) : fd_(fd), buf_(BUFFER_SIZE) {}

  std::size_t read_some(char* out, std::size_t n) override {
    if (start_ == end_) {
      if (eof_) return 0;
      if (buf_.size() > BUFFER_SIZE) std::vector<char>(BUFFER_SIZE).swap(buf_);  // after a drain
      start_ = end_ = 0;
      if (n >= buf_.size()) return read_fd(out, n);
      end_ = read_fd(buf_.data(), buf_.size());
    }
    n = std::min(n, end_ - start_);
    std::memcpy(out, buf_.data() + start_, n);
    start_ += n;
    return n;
  }

  std::size_t buffered() const { return end_ - start_; }
  // Whether the other side has closed its end (seen by a drain).
  bool at_eof() const { return eof_; }

  // Takes in what can be read without blocking; the buffer grows as needed.
  void drain() {
    if (fd_ < 0 || eof_) return;
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        buf_.resize(buf_.size() * 2);
      }
    }
    const ssize_t r = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (r > 0) end_ += static_cast<std::size_t>(r);
    else if (r == 0) eof_ = true;
    else if (errno != EINTR && errno != EAGAIN) throw os_error_from_errno();
  }

 private:
  static constexpr std::size_t BUFFER_SIZE = 64 * 1024;

  // The descriptor does not block (see the constructor): what is there is read at once,
  // and only an empty pipe waits, in poll().
  std::size_t read_fd(char* out, std::size_t n) {
    if (fd_ < 0) return 0;
    for (;;) {
      raise_if_signalled();
      const ssize_t r = ::read(fd_, out, n);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EAGAIN || errno == EWOULDBLOCK) wait_for_fd(fd_, POLLIN);
      else if (errno != EINTR) throw os_error_from_errno();
    }
  }

  const int& fd_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
};

LowLevelPipeConnection::LowLevelPipeConnection(int in_fd, int out_fd, std::uint64_t max_payload)
    : in_fd_(in_fd),
      out_fd_(out_fd),
      source_(std::make_unique<FdSource>(in_fd_)),
      reader_(std::make_unique<FrameReader>(*source_, max_payload)) {
  // Reads do not block, so that waiting for data can also watch for a termination signal
  // without a poll() before every read.
  if (in_fd_ >= 0) {
    const int flags = ::fcntl(in_fd_, F_GETFL);
    if (flags >= 0) ::fcntl(in_fd_, F_SETFL, flags | O_NONBLOCK);
  }
}

void LowLevelPipeConnection::set_nonblocking_writes(bool on) {
  if (on == nonblocking_writes_ || out_fd_ < 0) return;
  const int flags = ::fcntl(out_fd_, F_GETFL);
  if (flags < 0 || ::fcntl(out_fd_, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK) < 0)
    throw ConnectionWriteError(std::string("Error setting up the connection: ") + os_error_from_errno().what());
  nonblocking_writes_ = on;
}

LowLevelPipeConnection::~LowLevelPipeConnection() { close_pipes(); }

void LowLevelPipeConnection::close_pipes() {
  close_fd(in_fd_);
  close_fd(out_fd_);
}

Item LowLevelPipeConnection::reval(const std::string& name, std::vector<Item>) {
  throw InternalError("A LowLevelPipeConnection cannot run '" + name + "'");
}

void LowLevelPipeConnection::write_all(const std::string& header, std::string_view payload) {
  if (out_fd_ < 0) throw ConnectionWriteError("Connection is closed for writing");
  if (broken_) throw ConnectionWriteError(BROKEN_MESSAGE);
  SigpipeBlock block;
  iovec iov[2] = {{const_cast<char*>(header.data()), header.size()},
                  {const_cast<char*>(payload.data()), payload.size()}};
  iovec* v = iov;
  int count = payload.empty() ? 1 : 2;
  // A frame left half written cannot be taken back: the connection is of no more use.
  struct Unfinished {
    bool& broken;
    bool done = false;
    ~Unfinished() {
      if (!done) broken = true;
    }
  } unfinished{broken_};
  // Only while the other side works on a request of ours at the same time can it be
  // writing to this side too: then a full pipe must not block this side (wait_writable()
  // takes in what arrives). Otherwise the other side reads, and a plain blocking write
  // hands the data over with the fewest wake-ups.
  set_nonblocking_writes(peer_may_be_writing());
  while (count > 0) {
    // A signal that cut a write short is acted on here.
    raise_if_signalled();
    const ssize_t w = ::writev(out_fd_, v, count);
    if (w < 0) {
      if (errno == EINTR) {
        raise_if_signalled();
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        wait_writable();
        continue;
      }
      throw ConnectionWriteError(std::string("Error writing to the connection: ") + os_error_from_errno().what());
    }
    auto done = static_cast<std::size_t>(w);
    while (count > 0 && done >= v->iov_len) {
      done -= v->iov_len;
      ++v;
      --count;
    }
    if (count > 0) {
      v->iov_base = static_cast<char*>(v->iov_base) + done;
      v->iov_len -= done;
    }
  }
  unfinished.done = true;
}

void LowLevelPipeConnection::wait_writable() {
  // While the other side does not read, it may itself be blocked writing to this side (an
  // answer to a request sent ahead): what it sends is taken in, so that it can go on and
  // read in turn. A termination signal ends the wait.
  for (;;) {
    raise_if_signalled();
    const bool watch_input = in_fd_ >= 0 && !source_->at_eof();
    pollfd p[3] = {{out_fd_, POLLOUT, 0}, {signal_wakeup_fd(), POLLIN, 0}, {watch_input ? in_fd_ : -1, POLLIN, 0}};
    const int r = ::poll(p, 3, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ConnectionWriteError(std::string("Error writing to the connection: ") + os_error_from_errno().what());
    }
    if (p[2].revents) source_->drain();
    if (p[0].revents) return;
    if (p[1].revents && pending_signal() == 0) drain_stale_wakeup();
  }
}

void LowLevelPipeConnection::put(const Item& item, std::uint8_t request_number) {
  char format;
  std::string payload;
  if (item.iterator) {
    const auto& codec = iterator_stream_codec();
    if (!codec.to_stream) throw InternalError("No iterator stream writer is installed");
    const auto id = add_virtual_file(codec.to_stream(item.iterator), weak_from_this());
    format = 'i';
    payload = encode_min_uint(static_cast<std::uint64_t>(id));
    Log.conn("sending", Value(Record{"VirtualIterator", {{"id", Value(id)}}}), request_number);
  } else if (item.is_file()) {
    const auto id = add_virtual_file(item.file, weak_from_this());
    format = 'f';
    payload = encode_min_uint(static_cast<std::uint64_t>(id));
    Log.conn("sending", Value(Record{"VirtualFile", {{"id", Value(id)}}}), request_number);
  } else {
    format = frame_format_for(item.value);
    Log.conn("sending", item.value, request_number);
    if (format == 'b') {
      const std::string& data = item.value.get<Bytes>().data;
      write_all(encode_frame_header(format, request_number, data.size()), data);
      return;
    }
    payload = encode_frame_payload(format, item.value);
  }
  write_all(encode_frame_header(format, request_number, payload.size()), payload);
}

void LowLevelPipeConnection::put_quit() {
  Log.conn("sending", Value("quit"), QUIT_REQUEST_NUMBER);
  write_all(encode_frame_header('q', QUIT_REQUEST_NUMBER, 0), {});
}

std::pair<std::uint8_t, Item> LowLevelPipeConnection::get() {
  if (in_fd_ < 0) throw ConnectionReadError("Connection is closed for reading");
  if (broken_) throw ConnectionReadError(BROKEN_MESSAGE);
  Frame frame;
  try {
    frame = reader_->read();
  } catch (const ConnectionQuit&) {
    throw;
  } catch (...) {
    // A frame left half read (a signal, a lost peer): what follows cannot be told apart.
    broken_ = true;
    throw;
  }
  FrameContent content = decode_frame_payload(std::move(frame), reader_->max_payload());  // header and format stay
  Item item;
  if (content.id) {
    if (*content.id > static_cast<std::uint64_t>(INT64_MAX))
      throw ConnectionReadError("Virtual file id out of range in <" + display_bytes(frame.header) + ">");
    const auto id = static_cast<std::int64_t>(*content.id);
    auto proxy = std::make_shared<VirtualFileProxy>(weak_from_this(), id);
    if (frame.format == 'i') {
      const auto& codec = iterator_stream_codec();
      if (!codec.from_stream) throw InternalError("No iterator stream reader is installed");
      item = Item(codec.from_stream(std::move(proxy)));
      Log.conn("received", Value(Record{"VirtualIterator", {{"id", Value(id)}}}), frame.request_number);
    } else {
      item = Item(std::shared_ptr<File>(std::move(proxy)));
      Log.conn("received", Value(Record{"VirtualFile", {{"id", Value(id)}}}), frame.request_number);
    }
  } else {
    item = Item(std::move(content.value));
    Log.conn("received", item.value, frame.request_number);
  }
  return {frame.request_number, std::move(item)};
}

bool LowLevelPipeConnection::wait_readable(milliseconds timeout) {
  if (source_->buffered() > 0 || source_->at_eof()) return true;
  if (in_fd_ < 0) return true;  // reading fails at once
  pollfd p{in_fd_, POLLIN, 0};
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
    raise_if_signalled();
  }
}

// --- PipeConnection ----------------------------------------------------------------------

// Pieces and frames of a few hundred kilobytes are made and dropped for every request.
// Left to its defaults the allocator hands each one back to the system and takes it again
// for the next, so every page is faulted in and zeroed anew; kept in the heap, the same
// memory serves the next piece. What is kept is bounded by the connection's buffer limits.
void keep_freed_buffers() {
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

PipeConnection::PipeConnection(int in_fd, int out_fd, std::int64_t number, pid_t child, std::string command)
    : LowLevelPipeConnection(in_fd, out_fd), child_(child), command_(std::move(command)) {
  conn_number = number;
  for (int i = 0; i < 256; ++i) unused_.insert(static_cast<std::uint8_t>(i));
}

PipeConnection::~PipeConnection() {
  close_pipes();
  if (child_ > 0 && !status_ && !reap_child(TERMINATE_WAIT)) {
    ::kill(child_, SIGKILL);
    reap_child(KILL_WAIT);
  }
}

std::shared_ptr<PipeConnection> PipeConnection::start(const std::string& command, std::int64_t number) {
  return start_program({"/bin/sh", "-c", command}, number, command);
}

std::shared_ptr<PipeConnection> PipeConnection::start_program(const std::vector<std::string>& argv,
                                                              std::int64_t number, std::string command,
                                                              int child_in, int child_out) {
  if (argv.empty()) throw InternalError("No program to start");
  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw os_error_from_errno();
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    const OSError err = os_error_from_errno();
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw err;
  }
  for (int* fd : {&to_child[0], &to_child[1], &from_child[0], &from_child[1]}) *fd = high_fd(*fd);
  // Larger pipes mean fewer hand-overs between the processes for large values (best effort).
  // Nothing depends on it: writes never block each other (write_all), only more hand-overs
  // are needed with smaller pipes.
  for (const int fd : {to_child[1], from_child[0]}) {
    if (::fcntl(fd, F_SETPIPE_SZ, PIPE_SIZE) < 0) {
      const int err = errno;
      Log("Could not enlarge a pipe to the server to " + std::to_string(PIPE_SIZE) + " bytes (" +
              std::strerror(err) + "); it keeps " + std::to_string(::fcntl(fd, F_GETPIPE_SZ)) + " bytes",
          log_level::INFO);
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], child_in);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], child_out);
  if (child_in != 0 && child_out != 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (child_in != 1 && child_out != 1) posix_spawn_file_actions_adddup2(&actions, 2, 1);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    throw OSError(rc, argv[0]);
  }
  return std::make_shared<PipeConnection>(from_child[0], to_child[1], number, pid, std::move(command));
}

std::string PipeConnection::display() const { return "PipeConnection " + std::to_string(conn_number); }

std::string PipeConnection::long_display() const {
  if (child_ <= 0) return display();
  return display() + ", called '" + command_ + "' with rc=" + (status_ ? std::to_string(*status_) : "None");
}

std::uint8_t PipeConnection::get_request_num() {
  if (unused_.empty()) throw ConnectionError("Exhausted possible connection numbers");
  const std::uint8_t n = *unused_.begin();
  unused_.erase(unused_.begin());
  return n;
}

Item PipeConnection::reval(const std::string& name, std::vector<Item> args) {
  const std::uint8_t number = send_request(name, args);
  ahead_.erase(number);  // this side waits for it at once
  return take_response(number);
}

std::uint8_t PipeConnection::send_request(const std::string& name, const std::vector<Item>& args) {
  const std::uint8_t number = get_request_num();
  try {
    put(Item(ConnectionRequest{name, static_cast<std::int64_t>(args.size())}.to_value()), number);
    for (const auto& arg : args) put(arg, number);
  } catch (...) {
    unused_.insert(number);
    throw;
  }
  waiting_.emplace(number, name);
  ahead_.insert(number);
  return number;
}

Item PipeConnection::take_response(std::uint8_t number) {
  std::string name = "a request";
  if (auto w = waiting_.find(number); w != waiting_.end()) name = "'" + w->second + "'";
  // The number is free again however this ends.
  struct GiveBack {
    PipeConnection& conn;
    std::uint8_t number;
    ~GiveBack() {
      conn.ahead_.erase(number);
      conn.waiting_.erase(number);
      conn.unused_.insert(number);
    }
  } give_back{*this, number};

  std::optional<Item> result;
  if (auto e = early_.find(number); e != early_.end()) {
    result = std::move(e->second);
    early_.erase(e);
  } else if (waiting_.count(number)) {
    result = get_response(number);
  } else {
    throw InternalError("No request numbered " + std::to_string(number) + " waits for its answer");
  }
  if (!result) throw ConnectionError("The other side quit while " + name + " was waiting for its answer");
  if (result->is_value() && is_error_value(result->value)) raise_error_value(result->value);
  return std::move(*result);
}

void PipeConnection::abandon_response(std::uint8_t number) {
  if (early_.erase(number)) {
    unused_.insert(number);
  } else if (waiting_.count(number)) {
    abandoned_.insert(number);
  }
}

std::optional<Item> PipeConnection::get_response(int wanted) {
  for (;;) {
    std::pair<std::uint8_t, Item> got;
    try {
      got = get();
    } catch (const ConnectionQuit&) {
      handle_quit_signal();
      return std::nullopt;
    }
    const std::uint8_t number = got.first;
    if (wanted >= 0 && number == wanted) {
      ahead_.erase(number);
      waiting_.erase(number);
      return std::move(got.second);
    }
    if (waiting_.erase(number)) {
      // The answer to another request of ours, sent earlier with send_request.
      ahead_.erase(number);
      if (abandoned_.erase(number)) unused_.insert(number);
      else early_.emplace(number, std::move(got.second));
      continue;
    }
    std::optional<ConnectionRequest> request;
    if (got.second.is_value()) request = ConnectionRequest::from_value(got.second.value);
    if (!request)
      throw InternalError("Object '" + got.second.display() + "' isn't a connection request but a '" +
                          item_type_name(got.second) + "'.");
    answer_request(*request, number);
  }
}

void PipeConnection::answer_request(const ConnectionRequest& request, std::uint8_t number) {
  // A number this side still holds (an answer kept for later) stays held afterwards.
  const bool was_free = unused_.erase(number) != 0;
  std::vector<Item> args;
  for (std::int64_t i = 0; i < request.num_args; ++i) {
    auto [arg_number, arg] = get();
    if (arg_number != number)
      throw InternalError("Object " + std::to_string(number) + " and argument " + std::to_string(arg_number) +
                          " numbers should be the same.");
    args.push_back(std::move(arg));
  }
  Item result;
  try {
    const RequesterScope requester(this);
    if (const auto& vet = request_vetter()) vet(request.function_string, args);
    result = call_operation(request.function_string, std::move(args));
  } catch (const std::exception& e) {
    // The routine fatal errors (lost connection, interrupt, termination signal, endpoint not
    // connected) end the serving instead of travelling back.
    if (is_routine_fatal(e)) throw;
    Value error = error_to_value(e);
    if (Log.verbosity >= 5 || Log.term_verbosity >= 5) {
      const Value* kind = error.get<Record>().find("kind");
      Log("Sending back exception '" + std::string(e.what()) + "' of type " + kind->get<std::string>() +
              " with traceback None",
          log_level::INFO);
    }
    result = Item(std::move(error));
  }
  put(result, number);
  if (was_free) unused_.insert(number);
}

void PipeConnection::handle_quit_signal() {
  try {
    const std::uint8_t number = unused_.empty() ? QUIT_REQUEST_NUMBER : *unused_.begin();
    put(Item(Value("quitting")), number);
  } catch (const ConnectionError&) {
    // The other side may already be gone; it asked us to end anyway.
  }
  close_pipes();
  end_child();
}

void PipeConnection::quit() {
  if (globals().server.value_or(false)) throw InternalError("This function shouldn't run as server.");
  std::exception_ptr signal;
  // A connection left in the middle of an exchange (a signal, a lost peer) cannot say
  // goodbye: the peer may never read again. Its child is ended all the same.
  if (!broken()) {
    try {
      put_quit();
      // The answer is "quitting"; a peer that does not answer in time is ended below anyway.
      if (wait_readable(QUIT_WAIT)) get();
    } catch (const ConnectionError&) {
      // A peer that died already has nothing more to say.
    } catch (const SignalException&) {
      signal = std::current_exception();
    }
  }
  close_pipes();
  end_child();
  if (signal) std::rethrow_exception(signal);
}

bool PipeConnection::reap_child(milliseconds timeout) {
  if (child_ <= 0) return true;
  if (status_) return true;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(child_, &status, WNOHANG);
    if (r == child_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      status_ = -1;  // not our child any more (reaped elsewhere)
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

void PipeConnection::end_child() {
  if (child_ <= 0 || status_) return;
  if (reap_child(QUIT_WAIT)) return;
  Log("Terminating pipeline process '" + command_ + "'", log_level::WARNING);
  ::kill(child_, SIGTERM);
  if (reap_child(TERMINATE_WAIT)) return;
  Log("Killing pipeline process '" + command_ + "'", log_level::WARNING);
  ::kill(child_, SIGKILL);
  reap_child(KILL_WAIT);
}

// --- RedirectedConnection ----------------------------------------------------------------

RedirectedConnection::RedirectedConnection(std::int64_t target, std::int64_t routing) : routing_(routing) {
  conn_number = target;
}

std::string RedirectedConnection::display() const {
  return "RedirectedConnection " + std::to_string(conn_number) + "," + std::to_string(routing_);
}

Item RedirectedConnection::reval(const std::string& name, std::vector<Item> args) {
  auto routing = connection_from_value(Value(Record{CONNECTION_REF_TAG, {{"number", Value(routing_)}}}));
  args.insert(args.begin(), {Item(Value(conn_number)), Item(Value(name))});
  return routing->reval("RedirectedRun", std::move(args));
}

// --- VirtualFileProxy --------------------------------------------------------------------

std::shared_ptr<Connection> VirtualFileProxy::connection() const {
  auto conn = conn_.lock();
  if (!conn) throw ConnectionError("The connection of virtual file " + std::to_string(id_) + " is gone");
  return conn;
}

std::size_t VirtualFileProxy::read_into(char* buf, std::size_t n) {
  if (closed_) throw InternalError("Can't read from a closed virtual file");
  if (prefetched_) throw InternalError("A prefetched virtual file is read whole, piece by piece");
  const Value v = connection()->call("VirtualFile.readfromid", {Value(id_), Value(static_cast<std::int64_t>(n))});
  if (!v.is<Bytes>() || v.get<Bytes>().data.size() > n)
    throw ConnectionReadError("Virtual file " + std::to_string(id_) + " answered " + type_name(v.type()) +
                              " of the wrong size to a read of " + std::to_string(n) + " bytes");
  const std::string& data = v.get<Bytes>().data;
  std::memcpy(buf, data.data(), data.size());
  return data.size();
}

VirtualFileProxy::~VirtualFileProxy() {
  if (!prefetched_) return;
  if (auto conn = conn_.lock())
    if (auto* pipe = dynamic_cast<PipeConnection*>(conn.get())) pipe->abandon_response(*prefetched_);
}

void VirtualFileProxy::prefetch() {
  if (prefetched_ || closed_) return;
  auto conn = connection();
  if (auto* pipe = dynamic_cast<PipeConnection*>(conn.get()))
    prefetched_ = pipe->send_request("VirtualFile.readfromid", {Item(Value(id_)), Item(Value())});
}

std::optional<Value> VirtualFileProxy::take_prefetched() {
  if (!prefetched_) return std::nullopt;
  const std::uint8_t number = *prefetched_;
  prefetched_.reset();
  auto conn = connection();
  Item result = static_cast<PipeConnection&>(*conn).take_response(number);
  if (!result.is_value()) throw ConnectionReadError("Virtual file " + std::to_string(id_) + " answered " + result.display());
  return std::move(result.value);
}

std::string VirtualFileProxy::read_all() {
  if (closed_) throw InternalError("Can't read from a closed virtual file");
  std::optional<Value> prefetched = take_prefetched();
  Value v = prefetched ? std::move(*prefetched) : connection()->call("VirtualFile.readfromid", {Value(id_), Value()});
  if (!v.is<Bytes>()) throw ConnectionReadError("Virtual file " + std::to_string(id_) + " answered " + v.display());
  return std::move(v.get<Bytes>().data);
}

void VirtualFileProxy::write(std::string_view data) {
  connection()->call("VirtualFile.writetoid", {Value(id_), Value::bytes(std::string(data))});
}

CloseValue VirtualFileProxy::close() {
  if (closed_) return CloseValue();
  // A piece asked for ahead is not wanted any more, but its request came first.
  if (prefetched_) take_prefetched();
  closed_ = true;
  return close_value_from_value(connection()->call("VirtualFile.closebyid", {Value(id_)}));
}

// --- serving, set-up ---------------------------------------------------------------------

namespace {
std::weak_ptr<PipeConnection>& served() {
  static std::weak_ptr<PipeConnection> conn;
  return conn;
}
}  // namespace

std::shared_ptr<PipeConnection> serving_connection() { return served().lock(); }

int Server(std::shared_ptr<PipeConnection> conn) {
  Globals& g = globals();
  g.server = true;
  g.connections.push_back(conn);
  served() = conn;
  Log("Starting server", log_level::INFO);
  conn->get_response(-1);
  return RET_CODE_OK;
}

std::shared_ptr<PipeConnection> stdio_connection() {
  const int in = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  if (in < 0) throw os_error_from_errno();
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    const OSError err = os_error_from_errno();
    ::close(in);
    throw err;
  }
  std::fflush(stdout);
  ::dup2(2, 1);
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  return std::make_shared<PipeConnection>(in, out, 0);
}

void install_connection_layer() {
  set_remote_caller([](Connection& conn, const std::string& op, const std::vector<Value>& args) {
    return conn.call(op, args);
  });
}

std::shared_ptr<Connection> ensure_local_connection() {
  Globals& g = globals();
  if (!g.local_connection) g.local_connection = std::make_shared<LocalConnection>(g.connection_number);
  if (g.connections.empty() || g.connections.front() != g.local_connection)
    g.connections.insert(g.connections.begin(), g.local_connection);
  g.connection_dict.emplace(g.connection_number, g.local_connection);
  return g.local_connection;
}

// --- the connection layer's own operations -----------------------------------------------

namespace {

Item redirected_run(std::vector<Item>& args) {
  if (args.size() < 2 || !args[0].is_value() || !args[0].value.is<std::int64_t>() || !args[1].is_value() ||
      !args[1].value.is<std::string>())
    throw ValueTypeError("'RedirectedRun' takes a connection number, an operation name and its arguments");
  const std::int64_t number = args[0].value.get<std::int64_t>();
  const std::string name = args[1].value.get<std::string>();
  if (number == globals().connection_number)
    throw InternalError("A redirected run shouldn't be required locally for " + name + ".");
  // A virtual file is used only over the connection it was handed to: a server reaches
  // another server's files through proxies of this process, never by their ids there.
  if (name.rfind("VirtualFile.", 0) == 0) throw Violation("A redirected run can't reach the virtual files of another process");
  auto conn = connection_from_value(Value(Record{CONNECTION_REF_TAG, {{"number", Value(number)}}}));
  return conn->reval(name, std::vector<Item>(std::make_move_iterator(args.begin() + 2),
                                             std::make_move_iterator(args.end())));
}

Bytes read_from_id(std::int64_t id, std::optional<std::int64_t> length) {
  auto file = virtual_file(id, requesting_connection());
  if (!length || *length < 0) return Bytes{file->read_all()};
  // Memory grows with the data read, whatever length the other side asked for.
  std::string out;
  const auto wanted = static_cast<std::uint64_t>(*length);
  while (out.size() < wanted) {
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - out.size(), FILE_BLOCKSIZE));
    const std::size_t used = out.size();
    out.resize(used + chunk);
    const std::size_t got = file->read_into(out.data() + used, chunk);
    out.resize(used + got);
    if (got < chunk) break;
  }
  return Bytes{std::move(out)};
}

}  // namespace

void register_connection_operations(OperationRegistry& r) {
  using namespace access;
  register_operation(r, "Globals.get", ANY_LEVEL, [](const std::string& name) { return globals().get(name); });
  // Vetting refuses the settings that only this process decides (Globals::remote_refused_settings).
  register_operation(r, "Globals.set", ANY_LEVEL, [](const std::string& name, const Value& v) { globals().set(name, v); });
  register_operation(r, "Globals.set_local", ANY_LEVEL, [](const std::string& name, const Value& v) { globals().set_local(name, v); });
  register_operation(r, "Globals.postset_regexp_local", SERVER_SETUP, [](const std::string& name, const std::string& pattern, std::optional<int> flags) { globals().postset_regexp_local(name, pattern, flags.value_or(0)); });
  register_operation(r, "Globals.set_api_version", SERVER_SETUP, [](const Value& v) { globals().set_api_version(v); });
  register_operation(r, "VirtualFile.readfromid", ANY_LEVEL, read_from_id);
  register_operation(r, "VirtualFile.writetoid", UPDATING, [](std::int64_t id, const Bytes& data) { virtual_file(id, requesting_connection())->write(data.data); });
  register_operation(r, "VirtualFile.closebyid", ANY_LEVEL, [](std::int64_t id) { return remove_virtual_file(id, requesting_connection())->close(); });
  r.add("RedirectedRun", redirected_run, ANY_LEVEL);
}

namespace {
// Linked whenever a connection is: the operations every connection serves.
const bool connection_operations_registered = (register_connection_operations(remote_operations()), true);
}  // namespace

}  // namespace vantrel::engine
