// Tests only: a stand-in for the desktop app's connection to Onshape and for
// Onshape's REST interface behind it, on loopback HTTP.
//
// It answers as the app does: every request must carry the shared secret in
// "X-Tarvo-Secret" (else 401), "/status" gives {"signedIn", "name"} and with
// "?wait=true|false" is held until the sign-in state differs (at most holdMs),
// and "/api/" paths are answered as Onshape answers them, shaped by Onshape's
// published API description (shared/fixtures/onshape/openapi.json, MIT): the
// schema test checks every kind of answer against it. Paths and members the
// description lacks follow the system's own description of Onshape alone: the
// global tree nodes ("/api/v9/globaltreenodes/magic/1", ".../folder/ID" with
// "items" and "next"), a folder by id ("/api/v9/folders/ID": "id", "name",
// "parentId"), a workspace by id ("/api/v9/documents/d/ID/workspaces/ID":
// "modifiedAt"), and "suppressed" on an assembly's occurrences. One member follows
// the system's description where the published one differs: a shaded view's
// "images" are base64 texts, not lists of them (the published shape reads like a
// generator's rendering of byte arrays; its own text says base64-encoded strings).
//
// The documents are real shapes (world.h): tessellations are OCCT's meshes at the
// tolerances a request names, volumes and areas OCCT's exact figures, in metres.
// A body copied by a pattern is tessellated as its original's mesh carried along.
//
// It keeps a log of every request (method, path with query, Accept, whether the
// secret matched, the background mark), counts the most "/api/" requests open at
// once, and takes faults, each for the requests whose path and query contain its
// "path" text (every "/api/" path when empty), for "times" requests (every one
// when 0 or absent):
//   forbidden  403 (the app says signed in or not, as set by login)
//   status     the given "status" with Onshape's error object
//   html       200 with an HTML page
//   body       200 with the given "body" and "type"
//   cut        a JSON answer whose body stops half way and the connection closes
//   size       200 with exactly "size" bytes of "type", made as they are sent
//   slow       the real answer after "ms" milliseconds
//   redirect   302 to the recorder, a second listener that logs what reaches it
// Driven in process through the methods below, or over HTTP on the same port:
//   GET /control/log, POST /control/reset, POST /control/fault {...},
//   POST /control/login {"signedIn", "name"}, POST /control/hold {"ms"},
//   POST /control/bump {"document"} (a new state of its workspace),
//   POST /control/reshape {"document", "part", "factor"} (a new state in which the
//   part is scaled by factor, or deleted when factor is 0), GET /control/recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/onshapestub/world.h"

namespace tarvo::onshapestub {

struct Fault {
  std::string mode;
  std::string path;
  int status = 0;
  int ms = 0;
  int64_t size = 0;
  std::string body;
  std::string type;
  int times = 0;
};
Fault faultFrom(const nlohmann::json& j);

class Stub {
 public:
  explicit Stub(std::string secret = "stub-secret", int port = 0);
  ~Stub();
  Stub(const Stub&) = delete;
  Stub& operator=(const Stub&) = delete;

  std::string url() const;
  std::string recorderUrl() const;
  const std::string& secret() const { return secret_; }
  World& world() { return world_; }

  nlohmann::json log() const;
  // Requests to an "/api/" path whose path contains text.
  int asked(const std::string& text = "/api/") const;
  void reset();
  void fault(const Fault& f);
  void login(bool signedIn, std::string name);
  void hold(int ms);
  void bump(const std::string& documentId);
  void reshape(const std::string& documentId, const std::string& partId, double factor);
  nlohmann::json recorded() const;
  // The most "/api/" requests open at one moment since the last reset.
  int mostAtOnce() const;

  struct Conn;
  struct Listener;

 private:
  friend struct Conn;
  void serve(Conn& c, bool recorder);
  void answer(Conn& c, const std::string& method, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body);
  void api(Conn& c, const std::string& path, const std::string& query);
  void control(Conn& c, const std::string& method, const std::string& path, const std::string& body);
  std::optional<Fault> faultFor(const std::string& target);

  std::string secret_;
  World world_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  nlohmann::json log_ = nlohmann::json::array();
  nlohmann::json recorded_ = nlohmann::json::array();
  std::vector<Fault> faults_;
  bool signedIn_ = true;
  std::string name_ = "Kaisa Mäki";
  int holdMs_ = 20000;
  bool stopping_ = false;
  int open_ = 0, mostOpen_ = 0;
  std::unique_ptr<Listener> main_, recorder_;
};

}  // namespace tarvo::onshapestub
