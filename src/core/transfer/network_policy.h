#pragma once

#include <QCoroTask>

#include <optional>
#include <string>

namespace obrisk {

// Decides whether transfers may use the network now.
class NetworkPolicy {
public:
    virtual ~NetworkPolicy() = default;
    // A reason when transfers must wait, nothing when they may go ahead.
    virtual QCoro::Task<std::optional<std::string>> blockReason() = 0;
};

class AlwaysAllowed final : public NetworkPolicy {
public:
    QCoro::Task<std::optional<std::string>> blockReason() override;
};

}  // namespace obrisk
