#pragma once
// Connections between engine processes.
//
// A backup between two machines runs one client engine process and one server engine
// process per remote location, joined by a pair of pipes. Either side asks the other to run
// a named operation (remote_ops.h) and, while it waits for the answer, serves the requests
// the other side sends back, to any depth. Files and iterators cross as references (virtual
// files) that the receiver reads on demand. The frame format is in wire_format.h.
//
// Everything here runs on one thread; at any moment one side of a pipe pair is active.
//
//   Connection               base: "Simple Connection"
//   LocalConnection          this process; runs operations in-process (one per process)
//   LowLevelPipeConnection   frames over an input and an output descriptor
//   PipeConnection           requests and answers over a pipe pair, the serving loop, quit
//   RedirectedConnection     a server reached through the client ("RedirectedRun")
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/file.h"
#include "engine/core/remote_ops.h"
#include "engine/core/value.h"
#include "engine/wire/wire_format.h"

namespace vantrel::engine {

// The record that opens a request: the operation name and the number of argument frames
// that follow. As a value: Record "ConnectionRequest" {"function_string", "num_args"}.
struct ConnectionRequest {
  std::string function_string;
  std::int64_t num_args = 0;

  Value to_value() const;
  // Answers nothing when v is not a request record.
  static std::optional<ConnectionRequest> from_value(const Value& v);
  // "ConnectionRequest: {name} with {n} arguments"
  std::string display() const;
};


class LocalConnection : public Connection {
 public:
  // A second live LocalConnection in the process is an InternalError.
  explicit LocalConnection(std::int64_t number = 0);
  ~LocalConnection() override;
  std::string display() const override { return "LocalConnection"; }
  Item reval(const std::string& name, std::vector<Item> args) override;
};

// Create pipe connections with std::make_shared: the virtual-file proxies made from the
// frames they receive refer back to them weakly.
class LowLevelPipeConnection : public Connection {
 public:
  // Takes ownership of both descriptors (either may be -1 for a one-way use).
  LowLevelPipeConnection(int in_fd, int out_fd, std::uint64_t max_payload = DEFAULT_MAX_PAYLOAD);
  ~LowLevelPipeConnection() override;
  std::string display() const override { return "LowLevelPipeConnection"; }
  Item reval(const std::string& name, std::vector<Item> args) override;

  // Sends item as one frame: header, then payload, at once. A file is entered in the
  // virtual-file table, an iterator wrapped into a stream first. ConnectionWriteError on
  // failure.
  void put(const Item& item, std::uint8_t request_number);
  // Sends the quit frame.
  void put_quit();
  // Receives one frame: (request number, item). ConnectionReadError, ConnectionQuit.
  std::pair<std::uint8_t, Item> get();
  // Whether a frame can be read within timeout (true at once when bytes are buffered).
  bool wait_readable(std::chrono::milliseconds timeout);
  void close_pipes();
  // Whether a frame was left half written or half read (a termination signal, a lost
  // peer): every later put() and get() fails with a ConnectionError.
  bool broken() const { return broken_; }

 private:
  class FdSource;
  // Writes the frame. While the other side may be writing too, a full pipe does not block:
  // what the other side sends is taken in meanwhile. A termination signal ends the wait
  // (SignalException).
  void write_all(const std::string& header, std::string_view payload);
  void wait_writable();
  void set_nonblocking_writes(bool on);

  int in_fd_;
  int out_fd_;
  std::unique_ptr<FdSource> source_;
  std::unique_ptr<FrameReader> reader_;
  bool broken_ = false;
  bool nonblocking_writes_ = false;

 protected:
  // Whether the other side may be writing to this one while this side writes (it works on
  // a request of ours that this side does not wait for).
  virtual bool peer_may_be_writing() const { return false; }
};

class PipeConnection : public LowLevelPipeConnection {
 public:
  // Over open descriptors (owned). A connection that started a child process knows its pid
  // and command, and reaps it when quitting.
  PipeConnection(int in_fd, int out_fd, std::int64_t number = 0, pid_t child = -1, std::string command = {});
  ~PipeConnection() override;

  // Runs command through /bin/sh with pipes on its standard input and output; its standard
  // error is this process's. Throws OSError when the command cannot be started.
  static std::shared_ptr<PipeConnection> start(const std::string& command, std::int64_t number);
  // Runs argv directly; the child reads requests on descriptor child_in and answers on
  // child_out. When those are not 0 and 1, the child's standard input is /dev/null and its
  // standard output goes to its standard error. command is the text shown in messages.
  static std::shared_ptr<PipeConnection> start_program(const std::vector<std::string>& argv, std::int64_t number,
                                                       std::string command, int child_in = 0, int child_out = 1);

  // "PipeConnection {cn}"
  std::string display() const override;
  // With a child: "PipeConnection {cn}, called '{ca}' with rc={rc}" (rc None while running).
  std::string long_display() const;

  Item reval(const std::string& name, std::vector<Item> args) override;
  // reval in two halves, so that the other side works on a request while this one does
  // something else: send_request sends it and answers its number; take_response waits for
  // its answer (serving requests meanwhile) and answers it like reval. Answers may arrive
  // in another order than their requests were sent; each is kept until it is taken.
  std::uint8_t send_request(const std::string& name, const std::vector<Item>& args);
  Item take_response(std::uint8_t number);
  // The answer to a request sent with send_request will not be taken: it is dropped.
  void abandon_response(std::uint8_t number);

  // Client only: sends the quit signal, takes the "quitting" answer, closes the pipes and
  // waits for the child: 5 s, then terminate and 1 s, then kill and 1 s.
  void quit() override;

  // Receives frames, serving requests, until the answer numbered wanted arrives; -1 waits
  // for none and serves until the quit signal. Answers nothing after a quit signal.
  std::optional<Item> get_response(int wanted);

  pid_t child_pid() const { return child_; }
  // The child's exit status (128 + signal number when killed), once reaped.
  std::optional<int> child_status() const { return status_; }

 private:
  std::uint8_t get_request_num();
  void answer_request(const ConnectionRequest& request, std::uint8_t number);
  void handle_quit_signal();
  bool reap_child(std::chrono::milliseconds timeout);
  void end_child();

  std::set<std::uint8_t> unused_;
  std::map<std::uint8_t, std::string> waiting_;  // requests sent, by number: their operation
  std::map<std::uint8_t, Item> early_;           // answers that arrived before they were taken
  std::set<std::uint8_t> abandoned_;             // answers to drop when they arrive
  std::set<std::uint8_t> ahead_;                 // sent by send_request, not answered yet
  bool peer_may_be_writing() const override { return !ahead_.empty(); }
  pid_t child_;
  std::string command_;
  std::optional<int> status_;
};

class RedirectedConnection : public Connection {
 public:
  RedirectedConnection(std::int64_t target, std::int64_t routing = 0);
  // "RedirectedConnection {target},{routing}"
  std::string display() const override;
  Item reval(const std::string& name, std::vector<Item> args) override;

 private:
  std::int64_t routing_;
};

// A file of another process, read and written through requests on the connection it came
// from. The connection must still be alive when the proxy is used (ConnectionError if not).
class VirtualFileProxy : public File {
 public:
  VirtualFileProxy(std::weak_ptr<Connection> conn, std::int64_t id) : conn_(std::move(conn)), id_(id) {}
  std::size_t read_into(char* buf, std::size_t n) override;
  std::string read_all() override;
  void write(std::string_view data) override;
  CloseValue close() override;
  std::int64_t id() const { return id_; }
  ~VirtualFileProxy() override;

  // Asks the other side now for what the next read_all() will answer, when the file is
  // reached over a pipe connection; read_all() then takes that answer.
  void prefetch();

 private:
  std::shared_ptr<Connection> connection() const;
  // Takes the answer to a prefetch, if one was asked for.
  std::optional<Value> take_prefetched();
  std::weak_ptr<Connection> conn_;
  std::int64_t id_;
  bool closed_ = false;
  std::optional<std::uint8_t> prefetched_;  // number of the request sent by prefetch()
};

// The serving loop of a server process: sets the runtime setting server, appends conn to
// connections, logs "Starting server" and serves until the quit signal. Answers RET_CODE_OK.
int Server(std::shared_ptr<PipeConnection> conn);

// The connection a server serves its client on (set by Server), or null.
std::shared_ptr<PipeConnection> serving_connection();

// A connection on this process's standard input and output, for a server. Standard output
// is then pointed at standard error, so that nothing else printed can corrupt the frames.
std::shared_ptr<PipeConnection> stdio_connection();

// Tunes the process's allocator for pipe connections: freed frame and piece buffers stay in
// the heap for the next ones instead of going back to the system. Process-wide; the
// engine's entry calls it once at start-up.
void keep_freed_buffers();

// Makes Globals' call_remote() go through the connections (set_remote_caller).
void install_connection_layer();

// Registers the connection layer's own operations ("Globals.*", "VirtualFile.*",
// "RedirectedRun").
void register_connection_operations(OperationRegistry& registry);

// Registers the operations of the connection layer (connections, set-up, settings) and of
// the libraries below it. Runs once.
void register_wire_operations();

// The process's LocalConnection, created (as globals().local_connection, first of
// connections and connection_dict[connection_number]) when there is none yet.
std::shared_ptr<Connection> ensure_local_connection();

}  // namespace vantrel::engine
