/*
 * Defines the destructor of Message and nothing else.
 */
#include "message.h"

Message::~Message() = default;
