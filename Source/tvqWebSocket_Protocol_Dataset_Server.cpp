/*
 * Binds one record table to the base tvq server and relays its changes to subscribers. SetDataSet
 * chains the table's AfterPost, BeforeDelete and AfterRefresh handlers, so a post or a delete is
 * broadcast through the single dataset envelope (FMessage), which is made lazily.
 * DoBroadcastMessage resets that envelope to a Record before the base writes it. On broker connect
 * a client gets the field descriptions, then every record between start and end markers. Texts
 * from connections that are not read-only are first read into the envelope, whose record hooks
 * call the Do* methods below, and are then dispatched by method.
 */
#include "tvqWebSocket_Protocol_Dataset_Server.h"

#include <functional>

using namespace tvqDatasetMethod;

TtvqWSProtocol_dataset_server::TtvqWSProtocol_dataset_server() { Protocol = tvqDatasetSubProtocol; }

TtvqWSProtocol_dataset_server::~TtvqWSProtocol_dataset_server() {
  // SetDataSet(nullptr) gives the table back its own handlers; without it the table would keep
  // lambdas that capture a destroyed this.
  StopDeliveries();
  SetServer(nullptr);
  SetDataSet(nullptr);
}

TtvqWSMessageDataset& TtvqWSProtocol_dataset_server::DatasetMessage() {
  // The option fields are copied only here, when the envelope is made, so changing UpdateMode or
  // FormatSettings afterwards does not reach it.
  if (!FMessage) {
    FMessage = std::make_unique<TtvqWSMessageDataset>();
    TtvqWSMessageDataset& m = *FMessage;
    using namespace std::placeholders;
    // The hooks call the virtual Do* methods through this, so a subclass's overrides are the ones
    // raised; the envelope is owned here and cannot outlive this.
    m.OnBeforeNewRecord = std::bind(&TtvqWSProtocol_dataset_server::DoBeforeNewRecord, this, _1, _2, _3, _4);
    m.OnBeforeUpdateRecord = std::bind(&TtvqWSProtocol_dataset_server::DoBeforeUpdateRecord, this, _1, _2, _3, _4);
    m.OnBeforeDeleteRecord = std::bind(&TtvqWSProtocol_dataset_server::DoBeforeDeleteRecord, this, _1, _2, _3, _4);
    m.OnAfterNewRecord = std::bind(&TtvqWSProtocol_dataset_server::DoAfterNewRecord, this, _1, _2);
    m.OnAfterUpdateRecord = std::bind(&TtvqWSProtocol_dataset_server::DoAfterUpdateRecord, this, _1, _2);
    m.OnAfterDeleteRecord = std::bind(&TtvqWSProtocol_dataset_server::DoAfterDeleteRecord, this, _1, _2);
    // OnBeforeDatasetUpdate is looked up when the hook fires, so assigning it after the envelope
    // exists still takes effect.
    m.OnBeforeDatasetUpdate = [this](TtvqWSConnection* c, const ItvqObjectJSON& j, bool& h) {
      if (OnBeforeDatasetUpdate) OnBeforeDatasetUpdate(c, j, h);
    };
    m.UpdateMode = UpdateMode;
    m.AutoEscapeText = AutoEscapeText;
    m.EncodeBase64 = EncodeBase64;
    m.FormatSettings = FormatSettings;
  }
  return *FMessage;
}

// Each macro defines one Do* method that forwards to the On* event of the same name, and only when
// that event is set.
#define TVQ_RAISE_BEFORE(Name)                                                                                 \
  void TtvqWSProtocol_dataset_server::Do##Name(TtvqWSConnection* aConnection, TDataSet& aDataSet,              \
                                               const ItvqObjectJSON& aRecord, bool& aHandled) {                \
    if (On##Name) On##Name(aConnection, aDataSet, aRecord, aHandled);                                          \
  }
#define TVQ_RAISE_AFTER(Name)                                                                                  \
  void TtvqWSProtocol_dataset_server::Do##Name(TtvqWSConnection* aConnection, TDataSet& aDataSet) {            \
    if (On##Name) On##Name(aConnection, aDataSet);                                                             \
  }
TVQ_RAISE_BEFORE(BeforeNewRecord)
TVQ_RAISE_BEFORE(BeforeUpdateRecord)
TVQ_RAISE_BEFORE(BeforeDeleteRecord)
TVQ_RAISE_AFTER(AfterNewRecord)
TVQ_RAISE_AFTER(AfterUpdateRecord)
TVQ_RAISE_AFTER(AfterDeleteRecord)
#undef TVQ_RAISE_BEFORE
#undef TVQ_RAISE_AFTER

// ---------------------------------------------------------------- the table

void TtvqWSProtocol_dataset_server::SetDataSet(TDataSet* aDataSet) {
  if (aDataSet == FDataSet) return;
  // The envelope watches the table on top of this component's hooks: it
  // lets go first.
  if (FMessage) FMessage->SetDataSet(nullptr);
  Unhook();
  FDataSet = aDataSet;
  if (!FDataSet) return;
  // The table's current handlers are kept; the DoDataSet* methods call them first, and Unhook
  // moves them back.
  FKeptAfterPost = FDataSet->AfterPost;
  FKeptBeforeDelete = FDataSet->BeforeDelete;
  FKeptAfterRefresh = FDataSet->AfterRefresh;
  FDataSet->AfterPost = [this](TDataSet& d) { DoDataSetAfterPost(d); };
  FDataSet->BeforeDelete = [this](TDataSet& d) { DoDataSetBeforeDelete(d); };
  FDataSet->AfterRefresh = [this](TDataSet& d) { DoDataSetAfterRefresh(d); };
  FHooked = true;
  // The envelope is bound last, after the hooks, which is the reverse of the order in which
  // unbinding takes them off.
  DatasetMessage().SetDataSet(FDataSet);
}

void TtvqWSProtocol_dataset_server::Unhook() {
  // FHooked stops a second restore from assigning handlers that were already moved out.
  if (!FHooked || !FDataSet) return;
  FDataSet->AfterPost = std::move(FKeptAfterPost);
  FDataSet->BeforeDelete = std::move(FKeptBeforeDelete);
  FDataSet->AfterRefresh = std::move(FKeptAfterRefresh);
  FHooked = false;
}

void TtvqWSProtocol_dataset_server::DoDataSetAfterPost(TDataSet& aDataSet) {
  if (FKeptAfterPost) FKeptAfterPost(aDataSet);
  // NotifyUpdates silences only these automatic broadcasts; BroadcastRecord still sends.
  if (NotifyUpdates) BroadcastCurrentRecord(ChannelUpdate);
}

void TtvqWSProtocol_dataset_server::DoDataSetBeforeDelete(TDataSet& aDataSet) {
  if (FKeptBeforeDelete) FKeptBeforeDelete(aDataSet);
  // This runs before the delete, so the current record is still the one being removed.
  if (NotifyDeletes) BroadcastCurrentRecord(ChannelDelete);
}

void TtvqWSProtocol_dataset_server::DoDataSetAfterRefresh(TDataSet& aDataSet) {
  if (FKeptAfterRefresh) FKeptAfterRefresh(aDataSet);
  // A refresh is broadcast only in upRefreshAll mode.
  if (NotifyUpdates && UpdateMode == upRefreshAll) BroadcastCurrentRecord(ChannelUpdate);
}

void TtvqWSProtocol_dataset_server::BroadcastRecord() { BroadcastCurrentRecord(ChannelUpdate); }

// ---------------------------------------------------------------- sending

void TtvqWSProtocol_dataset_server::BroadcastCurrentRecord(const std::string& aChannel) {
  // With no table bound nothing is sent; empty exclude and include lists go to the base.
  if (FDataSet) DoBroadcastMessage(DatasetMessage(), aChannel, "", "");
}

// Only the dataset envelope carries records: any other envelope (a client's
// "tvq@broadcast", a publish) is broadcast as the base server writes it.
// A record starts from an empty envelope: nothing of the last text it read
// (an "id", a "qos") is carried into it.
void TtvqWSProtocol_dataset_server::DoBroadcastMessage(TtvqWSMessage& aMessage, const std::string& aChannel,
                                                       const std::string& aExclude, const std::string& aInclude) {
  // Pointer identity decides whether this is the dataset envelope; any other message passes
  // through unchanged.
  if (FMessage && &aMessage == FMessage.get()) {
    TtvqWSMessageDataset& message = *FMessage;
    message.DoEnterWrite(true);
    message.method = Record;
    message.Channel = aChannel;
    message.Guid = Guid;
    message.Text.clear();
  }
  TtvqWSProtocol_tvq_Server::DoBroadcastMessage(aMessage, aChannel, aExclude, aInclude);
}

void TtvqWSProtocol_dataset_server::SendTo(TtvqWSConnection* aConnection, const char* aMethod,
                                           const std::string& aChannel) {
  TtvqWSMessageDataset& message = DatasetMessage();
  // Every send reuses the one envelope and overwrites its method and Channel; start, end and
  // metadata texts go with an empty channel.
  message.DoEnterWrite(true);
  message.method = aMethod;
  message.Channel = aChannel;
  WriteToConnection(aConnection, message.Write());
}

void TtvqWSProtocol_dataset_server::DoMetaData(TtvqWSConnection* aConnection) {
  // Metadata needs an open table, whereas DoSynchronize checks only that a table is bound.
  if (!FDataSet || !FDataSet->Active()) return;
  SendTo(aConnection, ReqMetaData);
}

void TtvqWSProtocol_dataset_server::DoSendRecordsStart(TtvqWSConnection* aConnection) {
  SendTo(aConnection, RecordsStart);
}

void TtvqWSProtocol_dataset_server::DoSendRecordsEnd(TtvqWSConnection* aConnection) {
  SendTo(aConnection, RecordsEnd);
}

// The end marker follows also when sending the records fails.
void TtvqWSProtocol_dataset_server::DoSynchronize(TtvqWSConnection* aConnection) {
  if (!FDataSet) return;
  DoSendRecordsStart(aConnection);
  // The destructor of End runs however the loop ends. It clears WholeRecords and sends the end
  // marker. Comparing uncaught_exceptions with the count taken at construction shows whether the
  // stack is unwinding; in that case a failed send is swallowed so it cannot terminate, while on a
  // normal exit it propagates.
  struct End {
    TtvqWSProtocol_dataset_server& server;
    TtvqWSConnection* connection;
    const int unwinding = std::uncaught_exceptions();
    ~End() noexcept(false) {
      server.DatasetMessage().WholeRecords = false;
      if (std::uncaught_exceptions() > unwinding) {
        try {
          server.DoSendRecordsEnd(connection);
        } catch (...) {
        }
      } else {
        server.DoSendRecordsEnd(connection);
      }
    }
  } end{*this, aConnection};
  // For a table of 3 rows the client receives the start marker, 3 Record texts on the update
  // channel, then the end marker.
  DatasetMessage().WholeRecords = true;
  // The walk moves the table's cursor and leaves it at Eof.
  FDataSet->First();
  while (!FDataSet->Eof()) {
    SendTo(aConnection, Record, ChannelUpdate);
    FDataSet->Next();
  }
}

// ---------------------------------------------------------------- connections

// The session is sent once, before the field descriptions.
void TtvqWSProtocol_dataset_server::DoBrokerConnect(TtvqWSConnection* aConnection) {
  TtvqWSProtocol_tvq_Server::DoBrokerConnect(aConnection);
  // With AutoSynchronize off, the client must ask for metadata and records itself through
  // ReqMetaData and ReqRecords texts.
  if (!AutoSynchronize) return;
  DoMetaData(aConnection);
  DoSynchronize(aConnection);
}

bool TtvqWSProtocol_dataset_server::IsEditAllowed(TtvqWSConnection* aConnection, const TtvqWSMessage& aMessage) {
  // Only the Record method is refused for read-only connections; every other method goes to the
  // base check.
  if (aConnection && aConnection->ReadOnly() && aMessage.method == Record) {
    if (OnRecordRefused) OnRecordRefused(aConnection);
    return false;
  }
  return TtvqWSProtocol_tvq_Server::IsEditAllowed(aConnection, aMessage);
}

// A read-only connection's texts never reach the table, whatever they say.
// A refused record is answered with its error (a request without an id
// gets none) and goes no further: nothing of it is applied or broadcast.
void TtvqWSProtocol_dataset_server::DoDispatchMessage(TtvqWSConnection* aConnection, const std::string& aText) {
  // Without ApplyUpdates, a table, or with a read-only connection, the text skips reading and goes
  // straight to dispatch by method.
  if (ApplyUpdates && FDataSet && !(aConnection && aConnection->ReadOnly())) {
    TtvqWSMessageDataset& message = DatasetMessage();
    // MaxRows is copied before each read, so a changed limit applies from the next text on.
    message.MaxRows = MaxRows;
    try {
      message.Read(aConnection, aText);
    } catch (const EtvqWSRecordRefused& refused) {
      if (OnRecordRefused) OnRecordRefused(aConnection);
      RefuseRequest(aConnection, GetConnectionMessage(aConnection)->id, refused.Code, refused.what());
      return;
    }
  }
  // The method is taken from the connection's message after the read. Records and metadata
  // requests are answered here, and everything else goes to the base.
  const std::string method = GetConnectionMessage(aConnection)->method;
  if (method == ReqRecords)
    DoSynchronize(aConnection);
  else if (method == ReqMetaData)
    DoMetaData(aConnection);
  else
    TtvqWSProtocol_tvq_Server::DoDispatchMessage(aConnection, aText);
}
