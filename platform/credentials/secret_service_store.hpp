#pragma once
// The credential store on this platform: the user's Secret Service over the session bus
// (libsecret), one item per generic credential, found by its target name, labelled with its
// comment. The secret's bytes are kept as they are; nothing is written to a plain file. A read
// gives the target name and the secret.
#include "platform/credentials/credential_store.hpp"

namespace pordavix::platform::credentials {

class SecretServiceStore final : public CredentialStore {
 public:
  PlatformResult<GenericCredential> cred_read(std::string_view target_name) override;
  PlatformResult<void> cred_write(const GenericCredential& credential) override;
  PlatformResult<void> cred_delete(std::string_view target_name) override;
};

}  // namespace pordavix::platform::credentials
