// The connection layer over libnats: servers, credentials, TLS, reconnects and JetStream, built
// from the bus settings, for the task manager and any other NATS user of the server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>

#include "bus_internal.h"

namespace ovix_bus {

struct Connection::Impl {
  std::atomic<bool> closing{false};  // closed by its owner: not an error
  // libnats calls the closed callback on a thread of its own after the close: the owner waits for
  // it before it frees what the callbacks use.
  std::mutex lock;
  std::condition_variable closedChanged;
  bool closed = false;
  // The connection open() kept: a first attempt that failed closes a connection of its own, which
  // is no news for the owner.
  natsConnection* kept = nullptr;
  ConnectionEvents events;
  Credentials credentials;  // the NKey signer reads the seed at each (re)connection
};

namespace {

std::string urlOf(natsConnection* nc) {
  char buf[512] = {0};
  return natsConnection_GetConnectedUrl(nc, buf, sizeof buf) == NATS_OK ? std::string(buf) : std::string();
}

void onConnected(natsConnection* nc, void* closure) {
  auto* impl = static_cast<Connection::Impl*>(closure);
  if (impl->events.connected) impl->events.connected(urlOf(nc));
}

void onDisconnected(natsConnection*, void* closure) {
  auto* impl = static_cast<Connection::Impl*>(closure);
  if (impl->events.disconnected) impl->events.disconnected();
}

void onClosed(natsConnection* nc, void* closure) {
  auto* impl = static_cast<Connection::Impl*>(closure);
  {
    std::lock_guard<std::mutex> g(impl->lock);
    if (impl->kept == nullptr || nc != impl->kept) return;
  }
  if (!impl->closing.load()) {
    const char* last = nullptr;
    natsConnection_GetLastError(nc, &last);
    if (impl->events.disconnected) impl->events.disconnected();
    const std::string why = last != nullptr && *last != '\0' ? last : "closed";
    if (impl->events.closed) {
      impl->events.closed(why);
    } else if (impl->events.error) {
      impl->events.error("connection closed: " + why);
    }
  }
  std::lock_guard<std::mutex> g(impl->lock);
  impl->closed = true;
  impl->closedChanged.notify_all();  // under the lock: the owner may free `impl` once it is released
}

void onError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
  auto* impl = static_cast<Connection::Impl*>(closure);
  const char* last = nullptr;
  natsConnection_GetLastError(nc, &last);
  if (impl->events.error) {
    impl->events.error(std::string(natsStatus_GetText(err)) + (last != nullptr && *last ? std::string(": ") + last : ""));
  }
}

// The server's nonce signed with the seed. nettle signs it: libnats' own nats_Sign gave a
// signature the server refused for about one nonce in a hundred.
natsStatus signNonce(char** customErrTxt, unsigned char** signature, int* signatureLength, const char* nonce,
                     void* closure) {
  auto* impl = static_cast<Connection::Impl*>(closure);
  unsigned char* sig = static_cast<unsigned char*>(std::malloc(64));  // libnats frees it
  if (sig == nullptr || !detail::signWithSeed(impl->credentials.nkeySeed, nonce != nullptr ? nonce : "", sig)) {
    std::free(sig);
    if (customErrTxt != nullptr) *customErrTxt = strdup("the NKey seed could not sign");
    return NATS_ERR;
  }
  *signature = sig;
  *signatureLength = 64;
  return NATS_OK;
}

// A private key the client shows the server: owner-only, as the credentials.
bool checkKeyFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = "BUS_TLS_KEY=" + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
  ::close(fd);
  if (!ok) why = "BUS_TLS_KEY=" + path + ": must be a regular file of this process's user with mode 0600 or less";
  return ok;
}

std::string statusText(natsStatus s) {
  const std::string last = nats_GetLastError(nullptr) != nullptr ? nats_GetLastError(nullptr) : "";
  return std::string(natsStatus_GetText(s)) + (last.empty() ? "" : ": " + last);
}

}  // namespace

std::shared_ptr<Connection> Connection::open(const BusSettings& settings, const std::string& name,
                                             ConnectionEvents events, bool withJetStream, std::string& why) {
  if (settings.urls.empty()) {
    why = "BUS_URL names no server";
    return nullptr;
  }
  std::shared_ptr<Connection> c(new Connection());
  c->m_impl = std::make_unique<Impl>();
  c->m_impl->events = std::move(events);
  if (!settings.credentialsFile.empty() && !readCredentials(settings.credentialsFile, c->m_impl->credentials, why)) {
    why = "BUS_CREDENTIALS: " + why;
    return nullptr;
  }
  if (!settings.keyFile.empty() && !checkKeyFile(settings.keyFile, why)) return nullptr;

  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const std::string& u : settings.urls) servers.push_back(u.c_str());
  bool tls = !settings.caFile.empty();
  for (const std::string& u : settings.urls) tls |= u.rfind("tls://", 0) == 0;
  const Credentials& cred = c->m_impl->credentials;
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);  // the servers in the order the operator gave
  if (s == NATS_OK) s = natsOptions_SetName(opts, name.c_str());
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, 2000);
  // One thread delivers what every subscription of the connection receives, in the order it came:
  // a sender's messages on several subjects stay in the order sent.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, 200);
  if (s == NATS_OK) s = natsOptions_SetReconnectJitter(opts, 100, 1000);
  // A server that stops answering (stopped, or its host gone) is noticed within seconds.
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, 2000);
  if (s == NATS_OK) s = natsOptions_SetMaxPingsOut(opts, 2);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, onConnected, c->m_impl.get());
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, onDisconnected, c->m_impl.get());
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, onClosed, c->m_impl.get());
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, onError, c->m_impl.get());
  if (s == NATS_OK && !cred.user.empty()) s = natsOptions_SetUserInfo(opts, cred.user.c_str(), cred.password.c_str());
  if (s == NATS_OK && !cred.nkeySeed.empty()) {
    s = natsOptions_SetNKey(opts, cred.nkeyPublic.c_str(), signNonce, c->m_impl.get());
  }
  if (s == NATS_OK && !settings.inboxPrefix.empty()) s = natsOptions_SetCustomInboxPrefix(opts, settings.inboxPrefix.c_str());
  if (s == NATS_OK && tls) s = natsOptions_SetSecure(opts, true);
  if (s == NATS_OK && tls && !settings.tlsServerName.empty()) {
    s = natsOptions_SetExpectedHostname(opts, settings.tlsServerName.c_str());
  }
  if (s == NATS_OK && !settings.caFile.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, settings.caFile.c_str());
    if (s != NATS_OK) why = "BUS_CA_FILE=" + settings.caFile + ": " + statusText(s);
  }
  if (s == NATS_OK && !settings.certFile.empty()) {
    s = natsOptions_LoadCertificatesChain(opts, settings.certFile.c_str(), settings.keyFile.c_str());
    if (s != NATS_OK) why = "BUS_TLS_CERT=" + settings.certFile + ": " + statusText(s);
  }
  if (s != NATS_OK) {
    if (why.empty()) why = "bus options: " + statusText(s);
    natsOptions_Destroy(opts);
    return nullptr;
  }
  c->m_authenticated = !cred.user.empty() || !cred.nkeySeed.empty() || !settings.certFile.empty();
  // The first connection: tried at once, again when the server refused the authentication (libnats
  // and nats-server disagree about a small share of NKey answers: a new nonce succeeds), and when
  // no server answers it goes on in the background (messages wait meanwhile).
  for (int attempt = 0;; ++attempt) {
    s = natsConnection_Connect(&c->m_nc, opts);
    if (s != NATS_CONNECTION_AUTH_FAILED || attempt == 4) break;
  }
  if (s != NATS_OK && s != NATS_CONNECTION_AUTH_FAILED) {
    s = natsOptions_SetRetryOnFailedConnect(opts, true, onConnected, c->m_impl.get());
    if (s == NATS_OK) s = natsConnection_Connect(&c->m_nc, opts);
  }
  natsOptions_Destroy(opts);
  {
    std::lock_guard<std::mutex> g(c->m_impl->lock);
    c->m_impl->kept = c->m_nc;
  }
  // NATS_NOT_YET_CONNECTED: the first connection goes on in the background.
  if (s != NATS_OK && s != NATS_NOT_YET_CONNECTED) {
    why = "cannot connect to the bus: " + statusText(s);
    return nullptr;
  }
  if (withJetStream) {
    jsOptions jo;
    jsOptions_Init(&jo);
    jo.Wait = settings.sendTimeoutMs;
    const natsStatus js = natsConnection_JetStream(&c->m_js, c->m_nc, &jo);
    if (js != NATS_OK) {
      why = "JetStream: " + statusText(js);
      return nullptr;
    }
  }
  if (s == NATS_OK && c->m_impl->events.connected) c->m_impl->events.connected(urlOf(c->m_nc));
  return c;
}

Connection::Connection() = default;

Connection::~Connection() {
  if (m_impl) m_impl->closing = true;
  if (m_js != nullptr) jsCtx_Destroy(m_js);
  if (m_nc != nullptr) {
    natsConnection_Close(m_nc);
    std::unique_lock<std::mutex> g(m_impl->lock);
    m_impl->closedChanged.wait_for(g, std::chrono::seconds(10), [this] { return m_impl->closed; });
    g.unlock();
    natsConnection_Destroy(m_nc);
  }
}

bool Connection::isConnected() const { return m_nc != nullptr && natsConnection_Status(m_nc) == NATS_CONN_STATUS_CONNECTED; }

std::string Connection::connectedUrl() const { return m_nc != nullptr ? urlOf(m_nc) : std::string(); }

int64_t Connection::maxPayload() const { return m_nc != nullptr ? natsConnection_GetMaxPayload(m_nc) : 0; }

}  // namespace ovix_bus
