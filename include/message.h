#ifndef ZUL_MESSAGE_H
#define ZUL_MESSAGE_H

#include "bpa_message.h"
#include "csp_message.h"
#include "hs_exception.h"
#include "hs_message.h"
#include "tesk_message.h"

// One message readable and buildable through all four families. The views
// share a single BaseMessage state, so builders of different families compose
// in the order they are called.
class Message : public virtual HsMessage,
                public virtual TeskMessage,
                public virtual CspMessage,
                public virtual BpaMessage {
 public:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  ~Message() override;
};

#endif  // ZUL_MESSAGE_H
