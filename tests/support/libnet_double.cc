// SPDX-License-Identifier: MIT
// The libnet double behind libnet_double.h.

#include "libnet_double.h"

#include <netinet/in.h>
#include <arpa/inet.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

struct net_device {
  std::optional<std::string> name;
};

namespace {

using libnet_double::Call;

struct Subscriber {
  libnet_double::Subscription info;
  net_address_event_cb callback;
};

struct Job {
  bool ipv6;
  std::string device;
  bool done = false;
  int ran = 0;
};

// Everything below is guarded by s_mutex.
std::mutex s_mutex;
std::condition_variable s_changed;  // a job finished, a callback returned, a job was queued
std::vector<std::optional<std::string>> s_active;
std::optional<std::vector<std::string>> s_known;
std::map<Call, int> s_failures;
std::vector<Call> s_calls;
int s_open_inits = 0;
int s_open_arrays = 0;
int s_open_devices = 0;
net_subscription_t s_next_handle = 0;
std::map<net_subscription_t, Subscriber> s_subscribers;
net_subscription_t s_running = 0;  // the subscription whose callback runs now
std::deque<std::shared_ptr<Job>> s_jobs;
std::thread s_event_thread;
std::thread::id s_event_thread_id;
bool s_stopping = false;

// Called with s_mutex held. Logs the call; returns the scripted failure, or 0.
int enter_locked(Call call) {
  s_calls.push_back(call);
  auto it = s_failures.find(call);
  if (it == s_failures.end())
    return 0;
  const int result = it->second;
  s_failures.erase(it);
  return result;
}

// Called with s_mutex held (through lock).
void run_job(std::unique_lock<std::mutex> &lock, Job &job) {
  std::vector<net_subscription_t> handles;
  for (auto &[handle, sub] : s_subscribers) {
    if (sub.info.ipv6 == job.ipv6 && (job.device.empty() || sub.info.device == job.device)) {
      handles.push_back(handle);
    }
  }
  in_addr v4{};
  inet_pton(AF_INET, "198.18.0.2", &v4);
  in6_addr v6{};
  inet_pton(AF_INET6, "fe80::2", &v6);
  for (net_subscription_t handle : handles) {
    auto it = s_subscribers.find(handle);
    if (it == s_subscribers.end())
      continue;  // unsubscribed by an earlier callback
    const Subscriber sub = it->second;
    const std::string device = job.device.empty() ? sub.info.device : job.device;
    s_running = handle;
    lock.unlock();
    sub.callback(device.c_str(), job.ipv6 ? static_cast<const void *>(&v6) : &v4,
                 sub.info.user_data);
    lock.lock();
    s_running = 0;
    job.ran++;
    s_changed.notify_all();
  }
}

void event_thread_main() {
  std::unique_lock<std::mutex> lock(s_mutex);
  for (;;) {
    s_changed.wait(lock, [] { return s_stopping || !s_jobs.empty(); });
    if (s_jobs.empty())
      return;
    std::shared_ptr<Job> job = s_jobs.front();
    run_job(lock, *job);
    s_jobs.pop_front();
    job->done = true;
    s_changed.notify_all();
  }
}

// Called with s_mutex held.
std::shared_ptr<Job> queue_job_locked(bool ipv6, const std::string &device) {
  if (!s_event_thread.joinable()) {
    s_stopping = false;
    s_event_thread = std::thread(event_thread_main);
    s_event_thread_id = s_event_thread.get_id();
  }
  auto job = std::make_shared<Job>();
  job->ipv6 = ipv6;
  job->device = device;
  s_jobs.push_back(job);
  s_changed.notify_all();
  return job;
}

void stop_event_thread() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    s_stopping = true;
    s_changed.notify_all();
    thread = std::move(s_event_thread);
  }
  if (thread.joinable())
    thread.join();
}

// Joins the event thread at exit, so that no thread outlives the statics it uses.
struct EventThreadReaper {
  ~EventThreadReaper() { stop_event_thread(); }
} s_reaper;

int fire(bool ipv6, const std::string &device) {
  std::unique_lock<std::mutex> lock(s_mutex);
  std::shared_ptr<Job> job = queue_job_locked(ipv6, device);
  s_changed.wait(lock, [&job] { return job->done; });
  return job->ran;
}

int subscribe(Call call, bool ipv6, net_device_t device, int flags, net_address_event_cb callback,
              void *user_data, net_subscription_t *subscription) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(call))
    return failed;
  if (device == nullptr || callback == nullptr || subscription == nullptr)
    return -1;
  Subscriber sub;
  sub.info.handle = ++s_next_handle;
  sub.info.ipv6 = ipv6;
  sub.info.device = device->name.value_or("");
  sub.info.flags = flags;
  sub.info.user_data = user_data;
  sub.callback = callback;
  s_subscribers[sub.info.handle] = sub;
  *subscription = sub.info.handle;
  return 0;
}

int unsubscribe(Call call, bool ipv6, net_subscription_t subscription) {
  std::unique_lock<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(call))
    return failed;
  auto it = s_subscribers.find(subscription);
  if (it == s_subscribers.end() || it->second.info.ipv6 != ipv6)
    return -1;
  s_subscribers.erase(it);
  // From inside its own callback the wait would never end.
  if (std::this_thread::get_id() != s_event_thread_id) {
    s_changed.wait(lock, [subscription] { return s_running != subscription; });
  }
  return 0;
}

}  // namespace

extern "C" {

int net_init(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(Call::Init))
    return failed;
  s_open_inits++;
  return 0;
}

int net_deinit(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(Call::Deinit))
    return failed;
  s_open_inits--;
  return 0;
}

int net_device_switching_get_active_devices(net_device_t **devices) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(Call::GetActiveDevices))
    return failed;
  if (devices == nullptr)
    return -1;
  auto **array = new net_device_t[s_active.size() + 1];
  for (size_t i = 0; i < s_active.size(); i++) array[i] = new net_device{s_active[i]};
  array[s_active.size()] = nullptr;
  *devices = array;
  s_open_arrays++;
  return 0;
}

void net_device_array_free(net_device_t *devices) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_calls.push_back(Call::ArrayFree);
  if (devices == nullptr)
    return;
  for (net_device_t *d = devices; *d != nullptr; d++) delete *d;
  delete[] devices;
  s_open_arrays--;
}

int net_device_get_name(net_device_t device, const char **name) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(Call::GetName))
    return failed;
  if (device == nullptr || name == nullptr)
    return -1;
  if (!device->name)
    return -1;
  *name = device->name->c_str();
  return 0;
}

int net_get_device_by_name(const char *name, net_device_t *device) {
  std::lock_guard<std::mutex> lock(s_mutex);
  if (const int failed = enter_locked(Call::GetDeviceByName))
    return failed;
  if (name == nullptr || device == nullptr)
    return -1;
  bool known = false;
  if (s_known) {
    for (const std::string &n : *s_known) known = known || n == name;
  } else {
    for (const auto &n : s_active) known = known || (n && *n == name);
  }
  if (!known)
    return -1;
  *device = new net_device{std::string(name)};
  s_open_devices++;
  return 0;
}

void net_device_free(net_device_t device) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_calls.push_back(Call::DeviceFree);
  if (device == nullptr)
    return;
  delete device;
  s_open_devices--;
}

int net_device_ipv4_event_address_subscribe(net_device_t device, int flags,
                                            net_address_event_cb callback, void *user_data,
                                            net_subscription_t *subscription) {
  return subscribe(Call::Ipv4Subscribe, false, device, flags, callback, user_data, subscription);
}

int net_device_ipv6_event_address_subscribe(net_device_t device, int flags,
                                            net_address_event_cb callback, void *user_data,
                                            net_subscription_t *subscription) {
  return subscribe(Call::Ipv6Subscribe, true, device, flags, callback, user_data, subscription);
}

int net_device_ipv4_event_address_unsubscribe(net_subscription_t subscription) {
  return unsubscribe(Call::Ipv4Unsubscribe, false, subscription);
}

int net_device_ipv6_event_address_unsubscribe(net_subscription_t subscription) {
  return unsubscribe(Call::Ipv6Unsubscribe, true, subscription);
}

}  // extern "C"

namespace libnet_double {

void reset() {
  wait_events();
  stop_event_thread();
  std::lock_guard<std::mutex> lock(s_mutex);
  s_active.clear();
  s_known.reset();
  s_failures.clear();
  s_calls.clear();
  s_open_inits = 0;
  s_open_arrays = 0;
  s_open_devices = 0;
  s_subscribers.clear();
}

void set_active_devices(const std::vector<std::optional<std::string>> &devices) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_active = devices;
}

void set_known_devices(const std::vector<std::string> &names) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_known = names;
}

void fail_next(Call call, int result) {
  std::lock_guard<std::mutex> lock(s_mutex);
  s_failures[call] = result;
}

std::vector<Call> calls() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_calls;
}

size_t count(Call call) {
  std::lock_guard<std::mutex> lock(s_mutex);
  size_t n = 0;
  for (Call c : s_calls) n += c == call;
  return n;
}

int open_inits() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_open_inits;
}

int open_arrays() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_open_arrays;
}

int open_devices() {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_open_devices;
}

std::vector<Subscription> subscriptions() {
  std::lock_guard<std::mutex> lock(s_mutex);
  std::vector<Subscription> out;
  for (auto &entry : s_subscribers) out.push_back(entry.second.info);
  return out;
}

int fire_ipv4(const std::string &device) {
  return fire(false, device);
}
int fire_ipv6(const std::string &device) {
  return fire(true, device);
}

void fire_ipv4_async(const std::string &device) {
  std::lock_guard<std::mutex> lock(s_mutex);
  queue_job_locked(false, device);
}

void fire_ipv6_async(const std::string &device) {
  std::lock_guard<std::mutex> lock(s_mutex);
  queue_job_locked(true, device);
}

void wait_events() {
  std::unique_lock<std::mutex> lock(s_mutex);
  s_changed.wait(lock, [] { return s_jobs.empty(); });
}

}  // namespace libnet_double
