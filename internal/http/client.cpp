// The HTTP client on libcurl. Each call runs on the caller's task through a multi
// handle of its own, taken from a small pool so that kept-alive connections are
// used again; the body is pulled from curl as the caller reads it.

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/codes.h"
#include "internal/base/mutex.h"
#include "internal/base/text.h"
#include "internal/http/http.h"

namespace tarvo::http {

namespace {

std::once_flag curlInit;

constexpr size_t kPauseAt = 1 << 20;

}  // namespace

struct Client::Shared {
  base::Mutex m;
  std::vector<CURLM*> idle GUARDED_BY(m);  // multi handles with their open connections

  CURLM* take() {
    {
      base::MutexLock g(m);
      if (!idle.empty()) {
        CURLM* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_multi_init();
  }
  void give(CURLM* h, bool reusable) {
    if (reusable) {
      base::MutexLock g(m);
      if (idle.size() < 32) {
        idle.push_back(h);
        return;
      }
    }
    curl_multi_cleanup(h);
  }
  ~Shared() {
    for (CURLM* h : idle) curl_multi_cleanup(h);
  }
};

namespace {

class Transfer final : public ClientResponse {
 public:
  Transfer(std::shared_ptr<Client::Shared> shared, const ClientOptions& opts, const base::Context& ctx)
      : shared_(std::move(shared)), opts_(opts), ctx_(ctx) {}

  ~Transfer() override {
    hook_.reset();
    if (easy_) {
      if (multi_) curl_multi_remove_handle(multi_, easy_);
      curl_easy_cleanup(easy_);
    }
    if (headers_) curl_slist_free_all(headers_);
    // A transfer cut short leaves its connection unusable: curl closes it itself.
    if (multi_) shared_->give(multi_, true);
  }

  base::Status start(ClientRequest& req);
  base::Result<size_t> read(char* buf, size_t n) override;

 private:
  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onBody(char* data, size_t size, size_t n, void* self);
  static size_t onSource(char* buf, size_t size, size_t n, void* self);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* addr);
  // Runs curl until pred holds or the transfer ends; false with err set on failure.
  template <class Pred>
  base::Status drive(Pred pred);
  base::Error failure(CURLcode rc);

  std::shared_ptr<Client::Shared> shared_;  // a response may outlive its client
  ClientOptions opts_;
  base::Context ctx_;
  base::DoneHook hook_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string method_;
  std::string url_;
  std::string body_;
  std::optional<BodySource> source_;
  uint64_t sourced_ = 0;  // bytes of source_ handed to curl
  std::optional<base::Error> sourceError_;
  char errbuf_[CURL_ERROR_SIZE] = {0};

  bool headDone_ = false;
  bool finished_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<base::Error> dialError_;
  int pendingStatus_ = 0;
  Headers pendingHeader_;
  std::string data_;
  size_t dataPos_ = 0;
};

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->pendingHeader_ = Headers();
    auto sp = line.find(' ');
    int code = 0;
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      std::from_chars(line.data() + sp + 1, line.data() + sp + 4, code);
    }
    t->pendingStatus_ = code;
    return size * n;
  }
  if (line.empty()) {
    int code = t->pendingStatus_;
    bool redirect = t->opts_.followRedirects && code >= 300 && code < 400 && t->pendingHeader_.has("Location") &&
                    code != 304;
    if (code >= 200 && !redirect) {
      t->status = code;
      t->header = t->pendingHeader_;
      t->headDone_ = true;
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view name = line.substr(0, colon);
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->pendingHeader_.add(name, value);
  return size * n;
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->data_.size() - t->dataPos_ >= kPauseAt) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->dataPos_ > 0 && t->dataPos_ == t->data_.size()) {
    t->data_.clear();
    t->dataPos_ = 0;
  }
  t->data_.append(data, size * n);
  return size * n;
}

size_t Transfer::onSource(char* buf, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  const uint64_t left = t->source_->size - t->sourced_;
  if (left == 0) return 0;
  auto got = t->source_->read(buf, static_cast<size_t>(std::min<uint64_t>(size * n, left)));
  if (got && *got == 0) {
    got = base::fail(base::errorf("the body ended after {} of its {} bytes", t->sourced_, t->source_->size));
  }
  if (!got) {
    t->sourceError_ = std::move(got.error());
    return CURL_READFUNC_ABORT;
  }
  t->sourced_ += *got;
  return *got;
}

curl_socket_t Transfer::onOpenSocket(void* p, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  if (t->opts_.dialCheck) {
    char ip[INET6_ADDRSTRLEN] = {0};
    uint16_t port = 0;
    if (addr->family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(&addr->addr);
      inet_ntop(AF_INET, &sin->sin_addr, ip, sizeof ip);
      port = ntohs(sin->sin_port);
    } else if (addr->family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&addr->addr);
      inet_ntop(AF_INET6, &sin6->sin6_addr, ip, sizeof ip);
      port = ntohs(sin6->sin6_port);
    }
    if (auto st = t->opts_.dialCheck(ip, port); !st) {
      t->dialError_ = st.error();
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

base::Error Transfer::failure(CURLcode rc) {
  if (ctx_.done()) return ctx_.cause();
  if (dialError_) return base::wrap(*dialError_, "{} {}", method_, url_);
  if (sourceError_) return base::wrap(*sourceError_, "{} \"{}\": the body", method_, url_);
  std::string why = errbuf_[0] ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return base::Error(fmt::format("{} \"{}\": timeout awaiting response ({})", method_, url_, why));
  }
  return base::Error(fmt::format("{} \"{}\": {}", method_, url_, why));
}

base::Status Transfer::start(ClientRequest& req) {
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  method_ = req.method;
  url_ = req.url;
  body_ = std::move(req.body);
  source_ = std::move(req.source);
  multi_ = shared_->take();
  easy_ = curl_easy_init();
  if (!multi_ || !easy_) return base::fail("http: cannot start a transfer");

  curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Loopback never goes through a proxy from the environment.
  curl_easy_setopt(easy_, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, opts_.followRedirects ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, static_cast<long>(opts_.maxRedirects));
  // Credentials in headers are dropped when a redirect leads to another host.
  curl_easy_setopt(easy_, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
  auto timeout = req.timeout.count() > 0 ? req.timeout : opts_.timeout;
  if (timeout.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
  curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
  curl_easy_setopt(easy_, CURLOPT_TCP_NODELAY, 1L);
  if (!opts_.caFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, opts_.caFile.c_str());
  curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, nullptr);  // bodies come as sent

  if (method_ == "GET") {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
  } else if (source_) {
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::onSource);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source_->size));
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
    if (method_ != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  bool hasType = false;
  for (const auto& [k, v] : req.header) {
    if (equalFold(k, "Content-Type")) hasType = true;
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers_ = curl_slist_append(headers_, line.c_str());
  }
  // No 100-continue round trip; curl's own form content type is never wanted.
  headers_ = curl_slist_append(headers_, "Expect:");
  if (!hasType) headers_ = curl_slist_append(headers_, "Content-Type:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);

  curl_multi_add_handle(multi_, easy_);
  CURLM* multi = multi_;
  hook_ = ctx_.onDone([multi] { curl_multi_wakeup(multi); });
  return drive([this] { return headDone_; });
}

template <class Pred>
base::Status Transfer::drive(Pred pred) {
  while (!pred() && !finished_) {
    if (ctx_.done()) return base::fail(ctx_.cause());
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return base::failf("http: {}", curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
        finished_ = true;
        result_ = msg->data.result;
      }
    }
    if (pred() || finished_) break;
    mc = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return base::failf("http: {}", curl_multi_strerror(mc));
  }
  // What arrived before a failure is still handed out; the failure comes after it.
  if (finished_ && result_ != CURLE_OK && !pred()) return base::fail(failure(result_));
  if (finished_ && result_ == CURLE_OK && !headDone_) {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    header = pendingHeader_;
    headDone_ = true;
  }
  if (finished_) {
    char* eff = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff);
    if (eff) effectiveUrl = eff;
  }
  return base::ok();
}

base::Result<size_t> Transfer::read(char* buf, size_t n) {
  if (dataPos_ == data_.size()) {
    if (paused_) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    auto st = drive([this] { return dataPos_ < data_.size(); });
    if (dataPos_ == data_.size()) {
      if (!st) return base::fail(st.error());
      return size_t{0};
    }
  }
  size_t k = std::min(n, data_.size() - dataPos_);
  std::copy_n(data_.data() + dataPos_, k, buf);
  dataPos_ += k;
  if (dataPos_ == data_.size()) {
    data_.clear();
    dataPos_ = 0;
  }
  return k;
}

}  // namespace

Client::Client(ClientOptions opts) : opts_(std::move(opts)), shared_(std::make_shared<Shared>()) {}
Client::~Client() = default;

base::Result<std::unique_ptr<ClientResponse>> Client::send(const base::Context& ctx, ClientRequest req) {
  if (ctx.done()) return base::fail(ctx.cause());
  // A line break would end the header and let the rest be read as more headers, or
  // as a second request to the same host. The value is never shown: it may be a key.
  for (const auto& [name, value] : req.header) {
    auto bad = headerBreak(name);
    if (!bad) bad = headerBreak(value);
    if (bad) {
      return base::fail(base::withCause(
          base::invalid(fmt::format("{} \"{}\": the header {} holds {}: nothing was sent", req.method, req.url,
                                    base::quote(name), *bad)),
          ErrHeaderBreak));
    }
  }
  auto t = std::make_unique<Transfer>(shared_, opts_, ctx);
  TARVO_TRY(t->start(req));
  return std::unique_ptr<ClientResponse>(std::move(t));
}

}  // namespace tarvo::http
