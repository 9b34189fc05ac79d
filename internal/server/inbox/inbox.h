// The inbox: notifications and questions to the person, their relay to the
// person's notification app, and their expiry. Every notification is stored and
// published; while nobody attends the desktop app an open one is also handed to
// the app and watched there. Whichever side answers first closes it everywhere.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/executor.h"
#include "internal/base/log.h"
#include "internal/base/mutex.h"
#include "internal/server/lock.h"
#include "internal/reach/reach.h"

namespace tarvo::v1 {
class Notification;
}
namespace tarvo::store {
class NoticesArea;
}

namespace tarvo::server {

class Events;
struct Storage;

inline constexpr int64_t kAttendMs = 90'000;
inline constexpr int64_t kLaterMs = 6 * 3600'000;
inline constexpr auto kRelayFor = std::chrono::hours(24 * 7);

struct Inbox {
  // What the inbox works with: the stored notifications, the server lock (the
  // attendance and the app's client), the hub, the byte store for pictures.
  struct Uses {
    store::NoticesArea& rows;
    const ServerMutex& lock;
    Events& events;
    Storage& storage;
    const base::Logger& log;
    const base::Clock& clock;
    base::Executor& executor;
  };
  explicit Inbox(Uses uses);
  ~Inbox();

 private:
  // Under the server lock: the last Attend (ms, 0: never) and the client of the
  // person's own app in force (none: nothing is relayed).
  int64_t attendedAt GUARDED_BY(serverLock) = 0;
  std::shared_ptr<const reach::Client> vesk GUARDED_BY(serverLock);

 public:
  // Restore: the inbox, then the relayed notifications waited on again (the
  // features that ask wait again for their own questions).
  void makeInbox() {}
  void resumeAsks(const base::Context& ctx);

  // Pass step: relays what waited for nobody attending, then expires.
  void relayAndExpireNotifications(const base::Context& ctx);

  base::Result<reach::State> Send(const base::Context& ctx, std::string_view printerId, const reach::Message& m);
  base::Result<reach::State> SendAboutPart(const base::Context& ctx, std::string_view entryId,
                                           const reach::Message& m);
  // Its state once it is no longer open, or the context's error.
  base::Result<reach::State> Await(const base::Context& ctx, std::string_view id);
  base::Result<v1::Notification> Answer(const base::Context& ctx, std::string_view id, std::string_view choice,
                                        std::string_view answeredOn);
  void Withdraw(const base::Context& ctx, std::string_view id);
  // The one way a notification leaves "open"; the first close wins.
  void close(const base::Context& ctx, std::string_view id, std::string_view state, std::string_view answer,
             std::string_view answeredOn, bool withdrawThere);

  bool attended() const;
  void attend();
  std::shared_ptr<const reach::Client> client() const;
  // Puts the client of the person's own app in force (none: nothing is relayed);
  // the caller holds the server lock.
  void setClientLocked(std::shared_ptr<const reach::Client> c) REQUIRES(serverLock) { vesk = std::move(c); }

  // Tasks of the person's questions (relays, and the senders' waits): ended and
  // joined when the server stops.
  base::TaskGroup& tasks() { return tasks_; }
  void stop() { tasks_.stop(); }

 private:
  struct Slot {
    base::Mutex m;
    std::condition_variable cv;
    std::optional<reach::State> st GUARDED_BY(m);
  };
  base::Result<reach::State> send(const base::Context& ctx, std::string_view printerId, std::string_view entryId,
                                  const reach::Message& m);
  void reach(const base::Context& ctx, std::shared_ptr<const reach::Client> c, const reach::Message& m);
  void relay(const base::Context& ctx, std::shared_ptr<const reach::Client> c, std::string id);
  void later(const base::Context& ctx);
  reach::Message messageOf(const base::Context& ctx, const v1::Notification& n);
  void wake(const v1::Notification& n);

  Uses u_;

  base::Mutex mu_;  // the waiters only
  std::map<std::string, std::vector<std::shared_ptr<Slot>>, std::less<>> waiters_ GUARDED_BY(mu_);
  base::TaskGroup tasks_;
};

// The state the inbox hands back for a stored notification.
reach::State stateOf(const v1::Notification& n);
// The content type of a picture's first bytes, as browsers sniff it.
std::string sniffType(std::string_view bytes);

}  // namespace tarvo::server
