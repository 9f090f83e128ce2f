// What services beside the chat layer need of the account's own identity.
#pragma once

#include <string>
#include <vector>

namespace lumorel {

class OwnAccount {
public:
    virtual ~OwnAccount() = default;
    // The account's own identifier; "" before it is known.
    virtual std::string my_jid() const = 0;
    // Asks the server for the phone identifiers of these aliases and stores what it answers.
    virtual void resolve_lid_jids_via_api(const std::vector<std::string>& jids) = 0;
};

}  // namespace lumorel
