/*
 * Provides the runtime behind WebSocket connections and components. A connection keeps its
 * subscriptions, its ping and pong times, and messages held back in per-level lists that
 * DoSendQueuedMessages later writes. A component turns notifications from connection threads into
 * events, according to NotifyEvents: it raises them at once, or it appends them to per-kind lists
 * that Drain empties on the main thread under a TtvqWriteCork. The cork gathers every connection
 * touched while it is held and flushes them together, possibly with a helper thread.
 * TtvqWSComponent routes events to registered sub-protocol components, and TtvqWSComponent_Server
 * adds connection and channel indexes plus a parking list that a TtvqTimer empties.
 */
#include "tvqWebSocket_Classes.h"

#include <openssl/rand.h>
#include <pthread.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <random>

#include "tvqWebSocket_Platform.h"

// Builds an identifier from 16 random bytes with the version 4 and variant bits set, written as 32
// uppercase hex digits with no dashes.
std::string TtvqNewGuid() {
  std::array<std::uint8_t, 16> bytes{};
  // RAND_bytes returns 1 only when all the bytes were filled.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator is unavailable: fall back to the OS entropy source.
    std::random_device device;
    // Only the low 8 bits of each random_device value are kept.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (std::uint8_t b : bytes) {
    // The high nibble is written first, so byte 0x4F becomes "4F".
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0x0F]);
  }
  return text;
}

// ---------------------------------------------------------------- TtvqTCPConnection_Base

TtvqTCPConnection_Base::TtvqTCPConnection_Base() : FGuid(TtvqNewGuid()) {}

// Reads the addresses once and caches them. A failed or unfinished read leaves FAddressesRead
// false, so a later call tries again; in the meantime it returns empty strings and zero ports.
TtvqTCPConnection_Base::TAddresses TtvqTCPConnection_Base::Addresses() {
  std::lock_guard guard(FAddressesLock);
  if (!FAddressesRead) {
    try {
      FAddressesRead = ReadAddresses(FAddresses);
    } catch (...) {
      // the socket is gone: empty and 0 until a read succeeds
    }
  }
  return FAddresses;
}

std::string TtvqTCPConnection_Base::IP() { return Addresses().IP; }
std::string TtvqTCPConnection_Base::LocalIP() { return Addresses().LocalIP; }
int TtvqTCPConnection_Base::Port() { return Addresses().Port; }
int TtvqTCPConnection_Base::LocalPort() { return Addresses().LocalPort; }

std::string TtvqTCPConnection_Base::MsgReceived() const {
  std::lock_guard guard(FWaitLock);
  return FMsgReceived;
}

// The text is stored under FWaitLock and the notification goes out after the lock is released, so
// WriteAndWaitData's waiter wakes to a complete value.
void TtvqTCPConnection_Base::SetMsgReceived(const std::string& aText) {
  {
    std::lock_guard guard(FWaitLock);
    FMsgReceived = aText;
  }
  FWaitCondition.notify_all();
}

// ---------------------------------------------------------------- held-back messages

TtvqQueueList::~TtvqQueueList() {
  // FreeObjects deletes the held objects first; Clear then empties whatever the list keeps
  // besides.
  FreeObjects();
  Clear();
}

void TtvqQueueList::FreeObjects() {
  TtvqLock guard(FLock);
  while (!FList.empty()) {
    TtvqQueueObject* item = FList.front();
    // Each item is unlinked before it is deleted, so the list never holds a dangling pointer.
    EraseAt(0);
    delete item;
  }
}

// ---------------------------------------------------------------- TtvqWSConnection

TtvqWSConnection::TtvqWSConnection() {
  // One held-message list per level; FProtocolData owns and deletes what it holds.
  for (auto& level : FQueueLevels) level = std::make_unique<TtvqQueueList>();
  FProtocolData = std::make_unique<TtvqQueue<TtvqQueueItemBase>>();
  FProtocolData->SetOwnObjects(true);
}

// Removes this connection only from the destroying thread's cork list.
TtvqWSConnection::~TtvqWSConnection() { TtvqWriteCork::Forget(this); }

TtvqQueue<TtvqQueueItemBase>& TtvqWSConnection::ProtocolData() { return *FProtocolData; }

TtvqQueueList& TtvqWSConnection::QueueLevel(TwsQueueMsgLevels aLevel) {
  // Levels map to indexes counted from qmLevel0, so qmNone is not a valid argument.
  return *FQueueLevels[static_cast<std::size_t>(aLevel - qmLevel0)];
}

void TtvqWSConnection::FreeQueuedMessages(std::initializer_list<int> aLevels) {
  for (int level : aLevels) FQueueLevels[static_cast<std::size_t>(level)]->FreeObjects();
}

void TtvqWSConnection::SetDisconnected(bool aValue) {
  // Held messages are dropped whenever the connection is not yet disconnected; a repeated call
  // finds it disconnected and frees nothing.
  if (!Disconnected()) FreeQueuedMessages({0, 1, 2});
  FDisconnected.store(aValue, std::memory_order_release);
}

std::vector<std::string> TtvqWSConnection::Subscriptions() const {
  // FCSArray[0] guards both subscription containers; the copy keeps subscription order.
  TtvqLock guard(const_cast<TtvqCriticalSection&>(FCSArray[0]));
  return {FSubscriptions.begin(), FSubscriptions.end()};
}

TtvqDateTime TtvqWSConnection::LastPing() const {
  std::lock_guard guard(FWaitLock);
  return FLastPing;
}
TtvqDateTime TtvqWSConnection::LastPong() const {
  std::lock_guard guard(FWaitLock);
  return FLastPong;
}
TtvqDateTime TtvqWSConnection::FirstPing() const {
  std::lock_guard guard(FWaitLock);
  return FFirstPing;
}
std::string TtvqWSConnection::Pong() const {
  std::lock_guard guard(FWaitLock);
  return FPong;
}

void TtvqWSConnection::NotePing() {
  std::lock_guard guard(FWaitLock);
  FLastPing = std::chrono::system_clock::now();
  // A default TtvqDateTime marks "never pinged", so only the first ping sets FFirstPing.
  if (FFirstPing == TtvqDateTime{}) FFirstPing = FLastPing;
}

// A null aMatchedText updates only the time; in either case, Ping's waiters are woken to check
// FPong again.
void TtvqWSConnection::NotePong(const std::string* aMatchedText) {
  {
    std::lock_guard guard(FWaitLock);
    FLastPong = std::chrono::system_clock::now();
    if (aMatchedText) FPong = *aMatchedText;
  }
  FWaitCondition.notify_all();
}

void TtvqWSConnection::HoldBack(TwsQueueMsgLevels aLevel, TOpcode aOpCode, const std::string& aText,
                                const TtvqBytes& aStream, int aSize, TwsStreaming aStreaming) {
  // The object stays under unique_ptr until Add, so a throwing copy above frees it.
  auto object = std::make_unique<TtvqQueueObject>();
  object->OpCode = aOpCode;
  object->Text = aText;
  object->Stream = aStream;
  object->Size = aSize;
  object->Streaming = aStreaming;
  QueueLevel(aLevel).Add(object.release());
}

void TtvqWSConnection::WriteData(const std::string& aText, int aSize, TwsStreaming aStreaming) {
  // A configured level holds the text back for DoSendQueuedMessages; otherwise it is written at
  // once.
  if (QueueOptions.Text.Level != qmNone)
    HoldBack(QueueOptions.Text.Level, opText, aText, {}, aSize, aStreaming);
  else
    DoWriteData(aText, aSize, aStreaming);
}

void TtvqWSConnection::WriteData(const TtvqBytes& aStream, int aSize, TwsStreaming aStreaming) {
  if (QueueOptions.Binary.Level != qmNone)
    HoldBack(QueueOptions.Binary.Level, opBinary, {}, aStream, aSize, aStreaming);
  else
    DoWriteData(aStream, aSize, aStreaming);
}

// MsgReceived is cleared before the write, so the wait sees only a reply that came after it. A
// timeout of zero or less returns empty without waiting, and a timeout with no reply also returns
// empty.
std::string TtvqWSConnection::WriteAndWaitData(const std::string& aText, int aTimeOut) {
  SetMsgReceived({});
  WriteData(aText, 0, stmNone);
  if (aTimeOut <= 0) return {};
  FlushBacklog();  // the text goes now, also under a cork, before the wait
  std::unique_lock guard(FWaitLock);
  // The predicate shields the wait from spurious wakeups.
  FWaitCondition.wait_for(guard, std::chrono::milliseconds(aTimeOut), [this] { return !MsgReceivedLocked().empty(); });
  return MsgReceivedLocked();
}

void TtvqWSConnection::Ping(const std::string& aText) {
  if (QueueOptions.Ping.Level != qmNone)
    DoQueuePing(aText);
  else
    DoPing(aText);
}

bool TtvqWSConnection::Ping(const std::string& aText, int aTimeOut) {
  Ping(aText);
  if (aTimeOut <= 0) return false;
  FlushBacklog();  // a corked ping would wait for an answer it never asked for
  std::unique_lock guard(FWaitLock);
  // Returns true only if the last matched pong text equals aText before the timeout.
  return FWaitCondition.wait_for(guard, std::chrono::milliseconds(aTimeOut), [&] { return FPong == aText; });
}

void TtvqWSConnection::DoQueuePing(const std::string& aText) {
  HoldBack(QueueOptions.Ping.Level, opPing, aText, {}, 0, stmNone);
}

void TtvqWSConnection::Close(int aCloseCode) {
  // Marking the connection disconnected first drops its held messages. RFC 6455, Flash and RFC
  // 8441 transports then get a close frame; the others are closed directly.
  SetDisconnected(true);
  const TwsTransport transport = Transport();
  if (transport == trpRFC6455 || transport == trpFlash || transport == trpRFC8441)
    DoWriteClose(aCloseCode);
  else
    DoCloseConnection({}, aCloseCode);
}

void TtvqWSConnection::Disconnect(int aCloseCode) {
  SetDisconnected(true);
  // Unlike Close, no close frame is sent.
  DoCloseConnection({}, aCloseCode);
}

namespace {

std::string FoldedName(const std::string& aName) {
  std::string folded = aName;
  // The unsigned char cast keeps negative char values away from tolower, where they are undefined.
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return folded;
}

}  // namespace

// FSubscribedNames maps each folded name to its place in FSubscriptions, so the list keeps
// subscribe order and its original spelling while lookups use the folded key. A name that folds to
// an existing key is skipped without an event.
void TtvqWSConnection::DoSubscribe(const std::string& aChannels) {
  for (const std::string& name : TtvqSplitCommas(aChannels)) {
    {
      TtvqLock guard(FCSArray[0]);
      const std::string key = FoldedName(name);
      if (FSubscribedNames.count(key)) continue;
      FSubscribedNames.emplace(key, FSubscriptions.insert(FSubscriptions.end(), name));
    }
    // The handler runs after the lock is released, so it may call back into the subscription
    // methods.
    if (OnSubscription) OnSubscription(*this, name);
  }
}

void TtvqWSConnection::DoUnSubscribe(const std::string& aChannels) {
  for (const std::string& name : TtvqSplitCommas(aChannels)) {
    {
      TtvqLock guard(FCSArray[0]);
      const auto it = FSubscribedNames.find(FoldedName(name));
      if (it == FSubscribedNames.end()) continue;
      // The stored position lets the name leave the list without searching it.
      FSubscriptions.erase(it->second);
      FSubscribedNames.erase(it);
    }
    if (OnUnSubscription) OnUnSubscription(*this, name);
  }
}

bool TtvqWSConnection::Subscribed(const std::string& aChannel) const {
  // An empty channel counts as subscribed. Otherwise, any one listed name that is subscribed is
  // enough.
  if (aChannel.empty()) return true;
  TtvqLock guard(const_cast<TtvqCriticalSection&>(FCSArray[0]));
  for (const std::string& name : TtvqSplitCommas(aChannel))
    if (FSubscribedNames.count(FoldedName(name))) return true;
  return false;
}

std::size_t TtvqWSConnection::SubscriptionCount() const {
  TtvqLock guard(const_cast<TtvqCriticalSection&>(FCSArray[0]));
  return FSubscriptions.size();
}

// Levels are sent in index order, and within a level in the order the messages were added.
void TtvqWSConnection::DoSendQueuedMessages() {
  for (auto& level : FQueueLevels) {
    // Enabled is checked only between levels, so a level already taken is sent in full or until a
    // write throws.
    if (!Enabled()) return;
    // Take the whole list at once; the objects are freed after sending,
    // also when a write fails.
    std::vector<std::unique_ptr<TtvqQueueObject>> taken;
    {
      // The whole level is taken under its lock at once; anything held during the sends waits for
      // the next call.
      auto items = level->Lock();
      for (TtvqQueueObject* object : *items) taken.emplace_back(object);
      items->clear();
    }
    for (auto& object : taken) {
      switch (object->OpCode) {
        case opText: DoWriteData(object->Text, object->Size, object->Streaming); break;
        case opBinary: DoWriteData(object->Stream, object->Size, object->Streaming); break;
        case opPing: DoPing(object->Text); break;
        // Other opcodes are dropped, and their objects freed with the rest.
        default: break;
      }
    }
  }
}

// ---------------------------------------------------------------- TtvqTimer

TtvqTimer::TtvqTimer() = default;

TtvqTimer::~TtvqTimer() {
  // Cleared first, so ticks already queued on the platform skip a timer that is going away.
  FAlive->store(false);
  SetEnabled(false);
}

bool TtvqTimer::Enabled() const {
  std::lock_guard guard(FLock);
  return FEnabled;
}

// Each change bumps FGeneration: threads of older generations see they are no longer current and
// end, and an enable starts a new thread for the new generation.
void TtvqTimer::SetEnabled(bool aValue) {
  std::vector<std::thread> ended;
  {
    std::lock_guard guard(FLock);
    if (aValue != FEnabled) {
      FEnabled = aValue;
      ++FGeneration;  // a thread of an older generation ends at its next look
      if (aValue) FThreads.emplace_back([this, generation = FGeneration] { Execute(generation); });
    }
    // Join the ended threads, but never the calling one (a tick may disable
    // its own timer): it stays listed for a later call or the destructor.
    for (auto it = FThreads.begin(); it != FThreads.end();) {
      // When enabling, the newest listed thread is the live one and is kept.
      const bool current = aValue && std::next(it) == FThreads.end();
      if (current || it->get_id() == std::this_thread::get_id()) {
        ++it;
        continue;
      }
      ended.push_back(std::move(*it));
      it = FThreads.erase(it);
    }
  }
  // Waiting threads see the new generation at once instead of after their 100 ms step.
  FWake.notify_all();
  // The join runs outside FLock, because an ending Execute must take FLock to leave its wait.
  for (auto& thread : ended) thread.join();
}

void TtvqTimer::Execute(std::uint64_t aGeneration) {
  std::unique_lock guard(FLock);
  // Interval is read at start and after each tick. With 250 the count goes 150, 50, -50, so the
  // tick fires after 300 ms; an Interval of 0 or less fires every 100 ms.
  int left = Interval;
  while (Current(aGeneration)) {
    // Count the interval down in 100 ms steps; disabling wakes it at once.
    FWake.wait_for(guard, std::chrono::milliseconds(100), [&] { return !Current(aGeneration); });
    if (!Current(aGeneration)) break;
    left -= 100;
    if (left > 0) continue;
    left = Interval;
    // FLock is released around the tick, so OnTimer may call SetEnabled without deadlocking.
    guard.unlock();
    Fire(aGeneration);
    guard.lock();
  }
}

void TtvqTimer::Fire(std::uint64_t aGeneration) {
  const auto tick = [this] {
    try {
      if (OnTimer) OnTimer(*this);
    } catch (...) {
      // With no OnException handler, the error goes up on whichever thread ran the tick.
      if (!OnException) throw;  // on the thread that ran the tick
      OnException(*this, std::current_exception());
    }
  };
  const TwsNotifyEvent mode = NotifyEvents.load();
  // neNoSync runs the tick on the timer thread itself, and an error there is dropped.
  if (mode == neNoSync) {
    try {
      tick();
    } catch (...) {
      // on the timer thread an error ends this count; the next one starts
    }
    return;
  }
  ItvqPlatform* platform = Platform ? Platform : tvqPlatform();
  // Without a platform the tick is skipped in both queued modes.
  if (!platform) return;
  if (mode == neAsynchronous) {
    // The copy of FAlive lets a tick queued before destruction see that the timer is gone.
    platform->Queue([alive = FAlive, tick] {
      if (*alive) tick();
    });
    return;
  }
  // Synchronous: wait until the main thread has run the tick, or until the
  // timer is disabled (possibly by the main thread, which then cannot run
  // the tick while it waits for this thread).
  auto done = std::make_shared<bool>(false);
  platform->Queue([this, alive = FAlive, tick, done] {
    // Done's destructor runs whether or not the tick throws, so the timer thread is always
    // released.
    struct Done {
      TtvqTimer* timer;
      const std::shared_ptr<std::atomic<bool>>& alive;
      const std::shared_ptr<bool>& done;
      ~Done() {
        // Once the timer is destroyed its lock is gone, so nothing of it is touched.
        if (!*alive) return;
        {
          std::lock_guard guard(timer->FLock);
          *done = true;
        }
        timer->FWake.notify_all();
      }
    } signal{this, alive, done};
    if (*alive) tick();
  });
  std::unique_lock guard(FLock);
  // Also returns when the generation changes, so a main thread that disables the timer does not
  // wait forever on a tick it cannot run.
  FWake.wait(guard, [&] { return *done || !Current(aGeneration); });
}

// ---------------------------------------------------------------- TtvqTCPComponent_Base

ItvqPlatform& TtvqTCPComponent_Base::PlatformOrProcess() const {
  ItvqPlatform* platform = Platform ? Platform : tvqPlatform();
  // Throws when neither the component nor the process supplies a platform.
  if (!platform) throw TtvqWSException("No main thread to deliver events to");
  return *platform;
}

// ---------------------------------------------------------------- pending events

TtvqWSObjectList::~TtvqWSObjectList() { DeleteAll(); }

namespace {

std::unique_ptr<TtvqWSNotifyObject> NewNotifyObject(TtvqWSConnection* aConnection) {
  auto object = std::make_unique<TtvqWSNotifyObject>();
  object->Connection = aConnection;
  return object;
}

}  // namespace

// The object is complete before it is published: the main thread may take
// it the moment the lock is released.
void TtvqWSObjectList::Push(std::unique_ptr<TtvqWSNotifyObject> aObject) {
  TtvqLock guard(FLock);
  // Ownership passes to the list only after Append succeeds; a throwing Append leaves the
  // unique_ptr to free the object.
  Append(aObject.get());
  aObject.release();
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection) {
  Push(NewNotifyObject(aConnection));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, const std::string& aText) {
  auto object = NewNotifyObject(aConnection);
  object->Text = aText;
  Push(std::move(object));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, int aInt) {
  auto object = NewNotifyObject(aConnection);
  object->Int = aInt;
  Push(std::move(object));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, const TtvqBytes& aStream) {
  auto object = NewNotifyObject(aConnection);
  object->Stream = aStream;
  Push(std::move(object));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, const std::string& aText,
                                       const std::string& aText1) {
  auto object = NewNotifyObject(aConnection);
  object->Text = aText;
  object->Text1 = aText1;
  Push(std::move(object));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, const TtvqBytes& aStream,
                                       TOpcode aOpCode, bool aContinuation) {
  auto object = NewNotifyObject(aConnection);
  object->Stream = aStream;
  object->Int = static_cast<int>(aOpCode);
  // The continuation flag travels as "1" or "0" in Text1, and Raise reads it back.
  object->Text1.assign(1, aContinuation ? '1' : '0');
  Push(std::move(object));
}

void TtvqWSObjectList::AddNotifyObject(TtvqWSConnection* aConnection, const std::string& aText,
                                       std::exception_ptr aException) {
  auto object = NewNotifyObject(aConnection);
  object->Text = aText;
  object->RawException = std::move(aException);
  Push(std::move(object));
}

void TtvqWSObjectList::DeleteAll() {
  TtvqLock guard(FLock);
  while (!FList.empty()) EraseAt(0);
}

void TtvqWSObjectList::DeleteConnection(const TtvqWSConnection* aConnection) {
  TtvqLock guard(FLock);
  // Erasing from the back keeps the indexes still to visit valid.
  for (std::size_t i = FList.size(); i-- > 0;)
    if (FList[i]->Connection == aConnection) EraseAt(i);
}

// ---------------------------------------------------------------- TtvqWSComponent_Base

TtvqWSComponent_Base::TtvqWSComponent_Base() {
  // One pending list per event kind, plus three lists for events held while FQueueMessages is set.
  for (auto& list : FNotify) list = std::make_unique<TtvqWSObjectList>();
  FQueueMessage = std::make_unique<TtvqWSObjectList>();
  FQueueBinary = std::make_unique<TtvqWSObjectList>();
  FQueueFragmented = std::make_unique<TtvqWSObjectList>();
}

TtvqWSComponent_Base::~TtvqWSComponent_Base() { StopDeliveries(); }

void TtvqWSComponent_Base::StopDeliveries() {
  // BeginDestroy makes IsDestroying true, and clearing FAlive turns queued drains into no-ops.
  BeginDestroy();
  FAlive->store(false);
}

// neNoSync raises on the calling thread. The other modes append the event to its kind's list and
// ask the main thread to drain it: queued for asynchronous mode or while the server stops, so a
// stopping thread never blocks, and synchronized otherwise.
template <class FAdd>
void TtvqWSComponent_Base::Dispatch(TKind aKind, FAdd&& aAdd, const std::function<void()>& aRaiseNow) {
  switch (NotifyEvents()) {
    case neNoSync:
      aRaiseNow();
      return;
    case neAsynchronous:
    case neSynchronous: {
      aAdd(*FNotify[aKind]);
      // The drain holds its own copy of FAlive, so a drain that runs after the component is gone
      // does nothing.
      auto drain = [this, alive = FAlive, aKind] {
        if (*alive) Drain(aKind);
      };
      if (NotifyEvents() == neAsynchronous || ServerStopping())
        PlatformOrProcess().Queue(drain);
      else
        PlatformOrProcess().Synchronize(drain);
      return;
    }
  }
}

void TtvqWSComponent_Base::DoNotifyConnect(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal || !aConnection->FNotifyConnection) return;
  Dispatch(evConnect, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection); },
           [&] { DoEventConnect(aConnection); });
}

void TtvqWSComponent_Base::DoNotifyDisconnect(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection) return;
  // Internal connections and connections that want no disconnect event are only released.
  if (aConnection->FIsInternal || !aConnection->FNotifyDisconnection) {
    DoFreeConnection(aConnection);  // no event: only released
    return;
  }
  // The code is captured now, because the event may be raised after the connection has changed.
  const int code = aConnection->CloseCode;
  Dispatch(evDisconnect, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, code); },
           [&] {
             DoEventDisconnect(aConnection, code);
             // In the immediate path the release follows the handler; in the queued path, Drain's
             // Release does it.
             DoFreeConnection(aConnection);
           });
}

void TtvqWSComponent_Base::DoNotifyMessage(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal) return;
  // A copy is taken now, so the queued event keeps this text even if the connection receives more.
  const std::string text = aConnection->MsgReceived();
  Dispatch(evMessage, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, text); },
           [&] { DoEventMessage(aConnection, text); });
}

void TtvqWSComponent_Base::DoNotifyBinary(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal) return;
  // In neNoSync the handler sees the connection's own buffer; the queued event stores its own
  // copy.
  const TtvqBytes& data = aConnection->MsgBinaryReceived;
  Dispatch(evBinary, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, data); },
           [&] { DoEventBinary(aConnection, data); });
}

void TtvqWSComponent_Base::DoNotifyFragmented(TtvqWSConnection* aConnection, const TtvqBytes& aData, TOpcode aOpCode,
                                              bool aContinuation) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal) return;
  Dispatch(evFragmented,
           [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, aData, aOpCode, aContinuation); },
           [&] { DoEventFragmented(aConnection, aData, aOpCode, aContinuation); });
}

void TtvqWSComponent_Base::DoNotifyError(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal) return;
  const std::string error = aConnection->MsgError;
  Dispatch(evError, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, error); },
           [&] { DoEventError(aConnection, error); });
}

void TtvqWSComponent_Base::DoNotifyException(TtvqWSConnection* aConnection) {
  if (IsDestroying() || !aConnection || aConnection->FIsInternal) return;
  const std::string error = aConnection->MsgException;
  const std::exception_ptr raw = aConnection->RawException;
  Dispatch(evException, [&](TtvqWSObjectList& l) { l.AddNotifyObject(aConnection, error, raw); },
           [&] { DoEventException(aConnection, error, raw); });
}

// Reads back the fields that the matching AddNotifyObject filled for each kind.
void TtvqWSComponent_Base::Raise(TKind aKind, TtvqWSNotifyObject& aItem) {
  TtvqWSConnection* connection = aItem.Connection;
  switch (aKind) {
    case evConnect: DoEventConnect(connection); break;
    case evDisconnect: DoEventDisconnect(connection, aItem.Int); break;
    case evMessage: DoEventMessage(connection, aItem.Text); break;
    case evBinary: DoEventBinary(connection, aItem.Stream); break;
    case evFragmented: DoEventFragmented(connection, aItem.Stream, static_cast<TOpcode>(aItem.Int), aItem.Text1 == "1"); break;
    case evError: DoEventError(connection, aItem.Text); break;
    case evException: DoEventException(connection, aItem.Text, aItem.RawException); break;
    case evKinds: break;
  }
}

// Removes the oldest item under the list lock; the caller then owns it.
std::unique_ptr<TtvqWSNotifyObject> TtvqWSComponent_Base::TakeFirst(TtvqWSObjectList& aList) {
  auto items = aList.Lock();
  if (items->empty()) return nullptr;
  std::unique_ptr<TtvqWSNotifyObject> first(items->front());
  items->erase(items->begin());
  return first;
}

// The events of one kind are raised one at a time, oldest first, each taken
// out of the list before its handler runs: a connection thread appending
// meanwhile never waits for a handler, and an event whose handler fails is
// gone while the rest wait for the next drain.
void TtvqWSComponent_Base::Drain(TKind aKind) {
  // Must run on the main thread.
  tvqAssertMainThread(Platform);
  if (IsDestroying()) return;
  if (FAsync[aKind]) return;  // a drain of this kind runs further up the stack
  FAsync[aKind] = true;
  // The cork is declared before endDrain, so the FAsync flag clears first and the flush of
  // everything written runs last.
  TtvqWriteCork cork;  // what this run of events writes leaves together
  TtvqClearOnExit endDrain(FAsync[aKind]);
  std::size_t raised = 0;
  while (std::unique_ptr<TtvqWSNotifyObject> item = TakeFirst(*FNotify[aKind])) {
    ++raised;
    if (aKind != evDisconnect) {
      Raise(aKind, *item);
      continue;
    }
    // The connection is released after its disconnect event, also when the
    // handler fails.
    struct Release {
      TtvqWSComponent_Base& component;
      TtvqWSConnection* connection;
      ~Release() {
        // A connection already marked freed is not released again.
        if (!connection || connection->FFreed) return;
        try {
          component.DoFreeConnection(connection);
        } catch (...) {
        }
      }
    } release{*this, item->Connection};
    Raise(aKind, *item);
  }
  // A lone event is waited for by every client it writes to: its release
  // may use a second core. A run of many is throughput, and the other core
  // is better left to whoever else needs it.
  if (raised == 1) TtvqWriteCork::ShareRelease();
}

void TtvqWSComponent_Base::DrainAll() {
  // Disconnects are drained last, so a connection is released only after its other pending events
  // are raised.
  for (TKind kind : {evConnect, evMessage, evBinary, evFragmented, evError, evException, evDisconnect}) Drain(kind);
}

void TtvqWSComponent_Base::DoEventConnect(TtvqWSConnection* aConnection) {
  if (OnConnect) OnConnect(aConnection);
}

void TtvqWSComponent_Base::DoEventDisconnect(TtvqWSConnection* aConnection, int aCode) {
  if (OnDisconnect) OnDisconnect(aConnection, aCode);
}

void TtvqWSComponent_Base::DoEventMessage(TtvqWSConnection* aConnection, const std::string& aText) {
  if (!OnMessage) return;
  // While FQueueMessages is set, messages are held instead of raised, and SetQueueMessages(false)
  // replays them.
  if (FQueueMessages) {
    FQueueMessage->AddNotifyObject(aConnection, aText);
    return;
  }
  OnMessage(aConnection, aText);
}

void TtvqWSComponent_Base::DoEventBinary(TtvqWSConnection* aConnection, const TtvqBytes& aData) {
  if (!OnBinary) return;
  if (FQueueMessages) {
    FQueueBinary->AddNotifyObject(aConnection, aData);
    return;
  }
  OnBinary(aConnection, aData);
}

void TtvqWSComponent_Base::DoEventFragmented(TtvqWSConnection* aConnection, const TtvqBytes& aData, TOpcode aOpCode,
                                             bool aContinuation) {
  if (!OnFragmented) return;
  if (FQueueMessages) {
    FQueueFragmented->AddNotifyObject(aConnection, aData, aOpCode, aContinuation);
    return;
  }
  OnFragmented(aConnection, aData, aOpCode, aContinuation);
}

void TtvqWSComponent_Base::DoEventError(TtvqWSConnection* aConnection, const std::string& aError) {
  if (OnError) OnError(aConnection, aError);
}

void TtvqWSComponent_Base::DoEventException(TtvqWSConnection* aConnection, const std::string& aError,
                                            std::exception_ptr aE) {
  if (!OnException) return;
  // The handler always gets an exception object. None is replaced by TtvqWSException(aError), as
  // is a std::exception with an empty what(); any non-standard exception is passed on unchanged.
  if (!aE) {
    aE = std::make_exception_ptr(TtvqWSException(aError));
  } else {
    try {
      std::rethrow_exception(aE);
    } catch (const std::exception& e) {
      if (std::string(e.what()).empty()) aE = std::make_exception_ptr(TtvqWSException(aError));
    } catch (...) {
    }
  }
  OnException(aConnection, aE);
}

void TtvqWSComponent_Base::SetQueueMessages(bool aValue) {
  // Ignored during a replay, so a handler can neither re-enable holding nor start a nested replay.
  if (FQueueProcessing) return;
  FQueueMessages = aValue;
  if (aValue) return;
  FQueueProcessing = true;
  TtvqClearOnExit endReplay(FQueueProcessing);
  // Text messages are replayed before binary ones, each list oldest first.
  for (auto [list, binary] : {std::pair{FQueueMessage.get(), false}, std::pair{FQueueBinary.get(), true}}) {
    // Each held event leaves the list before it is raised, so a handler may
    // clear the list (QueueClear) without pulling the event from under it.
    while (std::unique_ptr<TtvqWSNotifyObject> item = TakeFirst(*list)) {
      // Replayed through the raisers that held them: a sub-protocol's
      // override would read the held text as a protocol message again.
      if (binary)
        TtvqWSComponent_Base::DoEventBinary(item->Connection, item->Stream);
      else
        TtvqWSComponent_Base::DoEventMessage(item->Connection, item->Text);
    }
  }
}

void TtvqWSComponent_Base::QueueClear() {
  FQueueMessage->DeleteAll();
  FQueueBinary->DeleteAll();
}

// noexcept, and every error is swallowed. With OnError and a connection, the text is stored, the
// event dispatched and the connection aborted; with no connection the event is raised directly;
// with no handler the connection is only aborted.
void TtvqWSComponent_Base::DoReportError(TtvqWSConnection* aConnection, const std::string& aError) noexcept {
  if (IsDestroying()) return;
  try {
    if (OnError) {
      if (aConnection) {
        aConnection->MsgError = aError;
        DoNotifyError(aConnection);
        aConnection->DoAbortConnection();
      } else {
        DoEventError(nullptr, aError);
      }
    } else if (aConnection) {
      aConnection->DoAbortConnection();
    }
  } catch (...) {
  }
}

// Follows DoReportError, but with OnException, and stores the exception alongside the text.
void TtvqWSComponent_Base::DoReportException(TtvqWSConnection* aConnection, const std::string& aError,
                                             std::exception_ptr aE) noexcept {
  if (IsDestroying()) return;
  try {
    if (OnException) {
      if (aConnection) {
        aConnection->MsgException = aError;
        aConnection->RawException = aE;
        DoNotifyException(aConnection);
        aConnection->DoAbortConnection();
      } else {
        DoEventException(nullptr, aError, aE);
      }
    } else if (aConnection) {
      aConnection->DoAbortConnection();
    }
  } catch (...) {
  }
}

void TtvqWSComponent_Base::DoFreeConnection(TtvqWSConnection* aConnection) {
  if (!aConnection) return;
  // Held messages of a released connection are dropped: raised later, they
  // would hand the application a connection that is gone.
  for (TtvqWSObjectList* held : {FQueueMessage.get(), FQueueBinary.get(), FQueueFragmented.get()})
    held->DeleteConnection(aConnection);
  // A component registered under a TtvqWSComponent hands the release to it, so each connection is
  // freed by its owner.
  if (ConnectionOwner) {
    ConnectionOwner->DoFreeConnection(aConnection);
    return;
  }
  aConnection->FFreed = true;
  delete aConnection;
}

// ---------------------------------------------------------------- TtvqWriteCork

namespace {

// Per-thread cork depth: only the outermost cork's destructor flushes.
thread_local int gCorks = 0;
// The connections touched under this thread's cork, in touch order.
thread_local std::vector<TtvqWSConnection*> gCorked;
thread_local bool gShareRelease = false;

}  // namespace

TtvqWriteCork::TtvqWriteCork() { ++gCorks; }

namespace {

// Errors are swallowed, so one failed connection does not stop the rest of the flush.
void FlushEach(TtvqWSConnection* const* aFirst, TtvqWSConnection* const* aLast) {
  for (; aFirst != aLast; ++aFirst) {
    try {
      (*aFirst)->FlushBacklog();
    } catch (...) {
      // a failed socket: its own thread sees it and ends the connection
    }
  }
}

// A second thread that sends half of a large shared release, so that one
// broadcast to many clients leaves from two cores. Started on first use,
// joined at exit; one per process, named tvqFlushThreadName.
class TFlushHelper {
 public:
  static TFlushHelper& Instance() {
    static TFlushHelper helper;
    return helper;
  }
  // The range must stay valid until Wait returns.
  void Start(TtvqWSConnection* const* aFirst, TtvqWSConnection* const* aLast) {
    std::lock_guard guard(FLock);
    FFirst = aFirst;
    FLast = aLast;
    FBusy = true;
    FWake.notify_all();
  }
  void Wait() {
    std::unique_lock lock(FLock);
    FWake.wait(lock, [this] { return !FBusy; });
  }
  ~TFlushHelper() {
    {
      std::lock_guard guard(FLock);
      FQuit = true;
    }
    FWake.notify_all();
    FThread.join();
  }

 private:
  // FThread is the last member, so the lock, the condition and the flags are initialised before
  // Run starts.
  TFlushHelper() : FThread([this] { Run(); }) {}
  void Run() {
    pthread_setname_np(pthread_self(), tvqFlushThreadName);
    std::unique_lock lock(FLock);
    while (true) {
      // The predicate covers spurious wakeups and a Start that came before the wait.
      FWake.wait(lock, [this] { return FQuit || FBusy; });
      if (FQuit) return;
      lock.unlock();
      FlushEach(FFirst, FLast);
      lock.lock();
      FBusy = false;
      FWake.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FWake;
  TtvqWSConnection* const* FFirst = nullptr;
  TtvqWSConnection* const* FLast = nullptr;
  bool FBusy = false, FQuit = false;
  std::thread FThread;
};

// Fewer touched connections than this are not worth a hand-over.
constexpr std::size_t kSharedFlush = 64;

}  // namespace

TtvqWriteCork::~TtvqWriteCork() {
  // Nested corks only count down; the outermost destructor flushes everything touched.
  if (--gCorks > 0) return;
  std::vector<TtvqWSConnection*> touched;
  // Swapped out, so any Touch during the flush lands in a fresh list.
  touched.swap(gCorked);
  TtvqWSConnection* const* first = touched.data();
  TtvqWSConnection* const* last = first + touched.size();
  static const bool twoCores = std::thread::hardware_concurrency() > 1;
  const bool shared = gShareRelease;
  gShareRelease = false;
  // The work is split only when the drain asked for it, at least 64 connections were touched and
  // there is a second core. With 200 touched, the helper flushes entries 100 to 199 while this
  // thread flushes 0 to 99 and then waits.
  if (!shared || touched.size() < kSharedFlush || !twoCores) {
    FlushEach(first, last);
  } else {
    TFlushHelper& helper = TFlushHelper::Instance();
    TtvqWSConnection* const* middle = first + touched.size() / 2;
    helper.Start(middle, last);
    FlushEach(first, middle);
    helper.Wait();
  }
  // The list keeps its room for the next release.
  touched.clear();
  // The cleared vector keeps its capacity for the next cork, unless new entries have already
  // arrived.
  if (gCorked.empty()) gCorked.swap(touched);
}

bool TtvqWriteCork::Held() { return gCorks > 0; }

void TtvqWriteCork::ShareRelease() {
  if (gCorks == 1) gShareRelease = true;  // a nested hold's wish would reach the outer release
}

// Duplicates are kept, so a connection touched twice is flushed twice.
void TtvqWriteCork::Touch(TtvqWSConnection* aConnection) { gCorked.push_back(aConnection); }

// Searches only the calling thread's list.
void TtvqWriteCork::Forget(TtvqWSConnection* aConnection) { std::erase(gCorked, aConnection); }

// ---------------------------------------------------------------- TtvqWSComponent

namespace {

// A component made by RegisterProtocol: a name and this server's handlers.
class TtvqWSPlainProtocol : public TtvqWSComponent_Base {
 public:
  explicit TtvqWSPlainProtocol(std::string aProtocol) : FProtocol(std::move(aProtocol)) {}
  // Stops deliveries while the derived part still exists, so no drain runs against a
  // half-destroyed object.
  ~TtvqWSPlainProtocol() override { StopDeliveries(); }
  std::string ComponentProtocol() const override { return FProtocol; }

 private:
  std::string FProtocol;
};

}  // namespace

TtvqWSComponent::~TtvqWSComponent() {
  StopDeliveries();
  // Registered components outlive this one: they must not release
  // connections to it any more.
  TtvqLock guard(FProtocolLock);
  // Clearing ConnectionOwner sends their later releases to their own DoFreeConnection.
  for (TtvqWSComponent_Base* object : FProtocolObjectList)
    if (object->ConnectionOwner == this) object->ConnectionOwner = nullptr;
}

void TtvqWSComponent::DrainAll() {
  // Registered components drain before this one.
  for (TtvqWSComponent_Base* object : ProtocolObjects()) object->DrainAll();
  TtvqWSComponent_Base::DrainAll();
}

void TtvqWSComponent::DoRegisterProtocol(TtvqWSComponent_Base* aObject) {
  aObject->SetNotifyEvents(NotifyEvents());
  if (!aObject->Platform) aObject->Platform = Platform;
  // From here on, releases from this component go through this TtvqWSComponent.
  aObject->ConnectionOwner = this;
  TtvqLock guard(FProtocolLock);
  FProtocolObjectList.push_back(aObject);
}

void TtvqWSComponent::DoUnRegisterProtocol(TtvqWSComponent_Base* aObject) {
  TtvqLock guard(FProtocolLock);
  std::erase(FProtocolObjectList, aObject);
  if (aObject->ConnectionOwner == this) aObject->ConnectionOwner = nullptr;
}

TtvqWSComponent_Base* TtvqWSComponent::RegisterProtocol(const std::string& aProtocol) {
  auto component = std::make_unique<TtvqWSPlainProtocol>(aProtocol);
  // The handlers are copied at this moment; later changes to this component's handlers do not
  // reach the new one.
  component->OnConnect = OnConnect;
  component->OnDisconnect = OnDisconnect;
  component->OnMessage = OnMessage;
  component->OnBinary = OnBinary;
  component->OnFragmented = OnFragmented;
  component->OnError = OnError;
  component->OnException = OnException;
  TtvqWSComponent_Base* raw = component.get();
  {
    TtvqLock guard(FProtocolLock);
    FOwnedProtocols.push_back(std::move(component));
  }
  DoRegisterProtocol(raw);
  return raw;
}

void TtvqWSComponent::UnRegisterProtocol(const std::string& aProtocol) {
  TtvqLock guard(FProtocolLock);
  // Walks backwards and removes every registration with this protocol name.
  for (auto it = FProtocolObjectList.rbegin(); it != FProtocolObjectList.rend();) {
    if ((*it)->ComponentProtocol() != aProtocol) {
      ++it;
      continue;
    }
    TtvqWSComponent_Base* object = *it;
    // Erasing base() of the next reverse iterator removes the element it points to, and the
    // conversion back resumes with the element before it in forward order.
    it = decltype(it)(FProtocolObjectList.erase(std::next(it).base()));
    const auto owned = std::find_if(FOwnedProtocols.begin(), FOwnedProtocols.end(),
                                    [&](const auto& o) { return o.get() == object; });
    if (owned != FOwnedProtocols.end()) {
      // Owned components are retired, not destroyed, so pointers handed out earlier stay valid.
      FRetiredProtocols.push_back(std::move(*owned));
      FOwnedProtocols.erase(owned);
    }
  }
}

// A copy is returned, so callers can iterate without FProtocolLock.
std::vector<TtvqWSComponent_Base*> TtvqWSComponent::ProtocolObjects() const {
  TtvqLock guard(FProtocolLock);
  return FProtocolObjectList;
}

// Matches the whole protocol, or any comma-separated part, either alone or prefixed with the guid.
// For protocol "chat,echo" and guid G, "echo" and "G.echo" both match.
bool TtvqWSComponent::MatchesProtocol(const std::string& aName, const TtvqWSComponent_Base& aObject) {
  const std::string guid = aObject.ComponentGuid();
  const std::string protocol = aObject.ComponentProtocol();
  const auto matches = [&](const std::string& aPart) {
    return tvqSameText(aName, aPart) || tvqSameText(aName, guid + "." + aPart);
  };
  if (matches(protocol)) return true;
  if (protocol.find(',') == std::string::npos) return false;
  for (const std::string& part : TtvqSplitCommas(protocol))
    if (matches(part)) return true;
  return false;
}

std::string TtvqWSComponent::ProtocolNames() const {
  // The broker's name comes first and only once; each other part follows, prefixed with its guid
  // when the guid is not empty, all joined with commas.
  const std::vector<TtvqWSComponent_Base*> objects = ProtocolObjects();
  std::vector<std::string> names;
  for (const auto* object : objects)
    if (object->ComponentProtocol() == tvqBrokerSubProtocol) {
      names.push_back(tvqBrokerSubProtocol);
      break;
    }
  for (const auto* object : objects) {
    if (object->ComponentProtocol() == tvqBrokerSubProtocol) continue;
    for (const std::string& part : TtvqSplitCommas(object->ComponentProtocol()))
      names.push_back(object->ComponentGuid().empty() ? part : object->ComponentGuid() + "." + part);
  }
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
  return text;
}

void TtvqWSComponent::SetNotifyEvents(TwsNotifyEvent aValue) { TtvqWSComponent_Base::SetNotifyEvents(aValue); }

std::vector<TtvqWSComponent_Base*> TtvqWSComponent::Matching(const TtvqWSConnection& aConnection) const {
  std::vector<TtvqWSComponent_Base*> matching;
  for (TtvqWSComponent_Base* object : ProtocolObjects())
    if (MatchesProtocol(aConnection.Protocol, *object)) matching.push_back(object);
  return matching;
}

// Events of a connection with a sub-protocol go to every matching
// component and to nothing else; without one, to this component.
#define TVQ_ROUTE(Call, ...)                                               \
  if (!aConnection || aConnection->Protocol.empty()) {                     \
    TtvqWSComponent_Base::Call(aConnection __VA_OPT__(, ) __VA_ARGS__);    \
    return;                                                                \
  }                                                                        \
  for (TtvqWSComponent_Base* object : Matching(*aConnection))              \
    object->Call(aConnection __VA_OPT__(, ) __VA_ARGS__);

// A connection whose protocol matches no component gets no event from these routes.
void TtvqWSComponent::DoNotifyConnect(TtvqWSConnection* aConnection) { TVQ_ROUTE(DoNotifyConnect) }
void TtvqWSComponent::DoNotifyMessage(TtvqWSConnection* aConnection) { TVQ_ROUTE(DoNotifyMessage) }
void TtvqWSComponent::DoNotifyBinary(TtvqWSConnection* aConnection) { TVQ_ROUTE(DoNotifyBinary) }
void TtvqWSComponent::DoNotifyFragmented(TtvqWSConnection* aConnection, const TtvqBytes& aData, TOpcode aOpCode,
                                         bool aContinuation) {
  TVQ_ROUTE(DoNotifyFragmented, aData, aOpCode, aContinuation)
}
void TtvqWSComponent::DoNotifyError(TtvqWSConnection* aConnection) { TVQ_ROUTE(DoNotifyError) }
void TtvqWSComponent::DoNotifyException(TtvqWSConnection* aConnection) { TVQ_ROUTE(DoNotifyException) }

#undef TVQ_ROUTE

// A disconnect goes to the first matching component only (then to the
// broker's), else to this component: each connection is released once.
void TtvqWSComponent::DoNotifyDisconnect(TtvqWSConnection* aConnection) {
  if (aConnection && !aConnection->Protocol.empty()) {
    const std::vector<TtvqWSComponent_Base*> matching = Matching(*aConnection);
    if (!matching.empty()) {
      matching.front()->DoNotifyDisconnect(aConnection);
      return;
    }
    // The broker fallback applies when the broker name appears anywhere in the protocol text.
    if (aConnection->Protocol.find(tvqBrokerSubProtocol) != std::string::npos)
      for (TtvqWSComponent_Base* object : ProtocolObjects())
        if (object->ComponentProtocol() == tvqBrokerSubProtocol) {
          object->DoNotifyDisconnect(aConnection);
          return;
        }
  }
  TtvqWSComponent_Base::DoNotifyDisconnect(aConnection);
}

// ---------------------------------------------------------------- the connection and channel indexes

void TtvqQueueItemConnection::SetConnection(TtvqWSConnection* aConnection) {
  FConnection = aConnection;
  // ID follows the connection's Guid only when a connection is given.
  if (aConnection) ID = aConnection->Guid();
}

void TtvqQueueItemChannel::SetConnection(TtvqWSConnection* aConnection) {
  FConnection = aConnection;
  if (aConnection) ID = aConnection->Guid();
}

TtvqWSConnection* TtvqCacheQueueListConnections::GetConnection(const std::string& aGuid) {
  return Visit(aGuid, [](TtvqQueueItemConnection* item) { return item ? item->Connection() : nullptr; });
}

void TtvqQueueListChannels::GetChannels(const std::string& aID,
                                        std::vector<TtvqQueueItemChannel*>& aList) {
  TtvqLock guard(FLock);
  // Walks the lists from last to first.
  for (auto it = FList.rbegin(); it != FList.rend(); ++it)
    if (TtvqQueueItemChannel* item = (*it)->GetItem(aID)) aList.push_back(item);
}

void TtvqQueueListChannels::GetConnections(const std::string& aChannel,
                                           std::vector<TtvqWSConnection*>& aList) {
  TtvqLock guard(FLock);
  TQueue* queue = FindQueueByName(aChannel);
  if (!queue) return;
  auto items = queue->Lock();
  for (auto it = items->rbegin(); it != items->rend(); ++it) aList.push_back((*it)->Connection());
}

// ---------------------------------------------------------------- TtvqWSComponent_Server

TtvqWSComponent_Server::TtvqWSComponent_Server()
    : FConnections(std::make_unique<TtvqCacheQueueListConnections>()),
      FChannels(std::make_unique<TtvqQueueListChannels>()),
      FConnectionsFree(std::make_unique<TtvqQueueCommon<TtvqWSConnection>>()) {
  // Parked connections are owned and deleted by this list.
  FConnectionsFree->SetOwnObjects(true);
  FConnections->SetCacheSize(Optimizations.Connections.CacheSize);
  FConnections->SetGroupLevel(Optimizations.Connections.GroupLevel);
  // Servers deliver events asynchronously by default.
  SetNotifyEvents(neAsynchronous);
}

TtvqWSComponent_Server::~TtvqWSComponent_Server() {
  StopDeliveries();
  // The timer stops before the parked connections are freed.
  StopConnectionsFreeTimer();
  // Attached components forget this server while it is still one.
  for (TtvqWSComponent_Base* object : ProtocolObjects()) object->Notification(this);
}

void TtvqWSComponent_Server::RegisterProtocol(TtvqWSComponent_Base* aObject) {
  if (aObject) aObject->SetServer(this);
}

void TtvqWSComponent_Server::UnRegisterProtocol(TtvqWSComponent_Base* aObject) {
  if (aObject) aObject->SetServer(nullptr);
}

TtvqCacheQueueListConnections& TtvqWSComponent_Server::Connections() { return *FConnections; }
TtvqQueueListChannels& TtvqWSComponent_Server::Channels() { return *FChannels; }
TtvqQueueCommon<TtvqWSConnection>& TtvqWSComponent_Server::ConnectionsFree() { return *FConnectionsFree; }

void TtvqWSComponent_Server::SetNotifyEvents(TwsNotifyEvent aValue) {
  TtvqWSComponent::SetNotifyEvents(aValue);
  // The timer follows the mode, so its ticks run where the events run.
  if (FConnectionsFreeTimer) FConnectionsFreeTimer->NotifyEvents = aValue;
}

void TtvqWSComponent_Server::DoNotifyConnect(TtvqWSConnection* aConnection) {
  if (aConnection && Optimizations.Connections.Enabled) FConnections->AddItem(new TtvqQueueItemConnection(aConnection));
  TtvqWSComponent::DoNotifyConnect(aConnection);
}

void TtvqWSComponent_Server::DoNotifyDisconnect(TtvqWSConnection* aConnection) {
  if (aConnection) {
    // The connection leaves both indexes before its disconnect event is routed.
    if (Optimizations.Channels.Enabled) FChannels->DeleteItem(aConnection->Guid());
    if (Optimizations.Connections.Enabled) FConnections->DeleteItem(aConnection->Guid());
  }
  TtvqWSComponent::DoNotifyDisconnect(aConnection);
}

void TtvqWSComponent_Server::DoFreeConnection(TtvqWSConnection* aConnection) {
  if (!aConnection) return;
  // With ConnectionsFree enabled, released connections are parked for the timer instead of deleted
  // at once.
  if (Optimizations.ConnectionsFree.Enabled) {
    FConnectionsFree->Add(aConnection);
    return;
  }
  TtvqWSComponent::DoFreeConnection(aConnection);
}

void TtvqWSComponent_Server::DoConnectionSubscription(TtvqWSConnection& aConnection, const std::string& aChannel) {
  if (!Optimizations.Channels.Enabled) return;
  auto item = std::make_unique<TtvqQueueItemChannel>(&aConnection, aChannel);
  // Ownership passes only when AddItem accepts the item; otherwise the unique_ptr frees it.
  if (FChannels->AddItem(item.get())) item.release();
}

void TtvqWSComponent_Server::DoConnectionUnSubscription(TtvqWSConnection& aConnection, const std::string& aChannel) {
  if (Optimizations.Channels.Enabled) FChannels->DeleteItem(aChannel, aConnection.Guid());
}

void TtvqWSComponent_Server::StartConnectionsFreeTimer() {
  tvqAssertMainThread(Platform);
  if (!FConnectionsFreeTimer) {
    FConnectionsFreeTimer = std::make_unique<TtvqTimer>();
    FConnectionsFreeTimer->Platform = Platform;
    FConnectionsFreeTimer->OnTimer = [this](TtvqTimer&) { FreeParkedConnections(); };
    // Rethrows to read what(), then raises the timer's error as this component's exception event
    // with no connection.
    FConnectionsFreeTimer->OnException = [this](TtvqTimer&, std::exception_ptr e) {
      std::string message;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        message = error.what();
      } catch (...) {
      }
      DoEventException(nullptr, message, e);
    };
  }
  FConnectionsFreeTimer->NotifyEvents = NotifyEvents();
  // The setting is in seconds and the timer counts milliseconds.
  FConnectionsFreeTimer->Interval = Optimizations.ConnectionsFree.Interval * 1000;
  FConnectionsFreeTimer->SetEnabled(true);
}

// A connection is freed on the second tick after it was parked: the first tick only records it in
// FFreeAtNextTick. Parked between ticks 1 and 2, it is recorded at tick 2 and deleted at tick 3,
// so it outlives at least one full interval.
void TtvqWSComponent_Server::FreeParkedConnections() {
  // The timer's ticks run on the main thread, but on the timer's own thread
  // in neNoSync mode (a stop joins that thread before it touches the lists).
  if (NotifyEvents() != neNoSync) tvqAssertMainThread(Platform);
  std::vector<TtvqWSConnection*> parked;
  {
    auto items = FConnectionsFree->Lock();
    for (auto it = items->begin(); it != items->end();) {
      if (std::find(FFreeAtNextTick.begin(), FFreeAtNextTick.end(), *it) == FFreeAtNextTick.end()) {
        parked.push_back(*it);  // parked since the previous tick: next time
        ++it;
        continue;
      }
      std::unique_ptr<TtvqWSConnection> connection(*it);
      // Marked freed before deletion, as every freed connection is.
      connection->FFreed = true;  // marked before it goes, as every freed connection is
      it = items->erase(it);
    }
  }
  FFreeAtNextTick = std::move(parked);
#ifdef __GLIBC__
  // What the freed connections and their threads' allocations held goes
  // back to the system, so that churn leaves no lasting growth.
  ::malloc_trim(0);
#endif
}

void TtvqWSComponent_Server::StopConnectionsFreeTimer() {
  // Stopping a running timer is the main thread's; once it is stopped, no
  // tick can run any more, and whoever destroys the server may free what is
  // still parked.
  if (FConnectionsFreeTimer) tvqAssertMainThread(Platform);
  // Destroying the timer ends its thread, so no tick runs past this line.
  FConnectionsFreeTimer.reset();
  // Each connection is marked freed before Clear deletes it.
  for (TtvqWSConnection* connection : *FConnectionsFree->Lock()) connection->FFreed = true;
  FConnectionsFree->Clear();
  FFreeAtNextTick.clear();
}
