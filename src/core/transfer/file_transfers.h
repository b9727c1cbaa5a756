#pragma once

#include <QCoroTask>
#include <boost/json.hpp>

namespace obrisk {

namespace json = boost::json;

// What the executor needs of the transfer worker (the TransferWorker implements it).
class FileTransfers {
public:
    virtual ~FileTransfers() = default;
    virtual QCoro::Task<json::object> send(json::object payload) = 0;
    virtual QCoro::Task<json::object> receive(json::object payload) = 0;
};

}  // namespace obrisk
