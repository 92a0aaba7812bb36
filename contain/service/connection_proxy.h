// ConnectionProxy: the object a containment connection exports. It attaches the
// caller's identity as the connection facility reports it (process id, effective
// user id; never a value the client sends) to each request and hands it to the
// service. It holds the service and its connection weakly, so it keeps neither
// alive; a request already queued keeps the service until it has answered.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "channel/connection.h"

namespace vek::contain {

class VEKContainHelperService;

class ConnectionProxy final : public channel::ExportedObject {
 public:
  ConnectionProxy(std::weak_ptr<VEKContainHelperService> service, std::weak_ptr<channel::Connection> connection)
      : service_(std::move(service)), connection_(std::move(connection)) {}

  // The reply of a request: its values.
  using Answer = std::function<void(std::vector<channel::Value> values)>;

  // One message of VEKContainKillService, already checked against the interface;
  // answered exactly once.
  void receive(channel::Invocation invocation, channel::Reply reply) override;
  // The same with the answer as a function: what receive does, without a socket.
  void dispatch(channel::Invocation invocation, const Answer& answer);

 private:
  std::weak_ptr<VEKContainHelperService> service_;
  std::weak_ptr<channel::Connection> connection_;
};

}  // namespace vek::contain
