/*
 * Distinct empty types under one base let a handler tell failures apart by type alone; a catch of
 * HsException must come after those for derived types, or it takes them first.
 */
#ifndef ZUL_HS_EXCEPTION_H
#define ZUL_HS_EXCEPTION_H

// Exception family of the hardware-server library. The types carry no data.
class HsException {};

// The base does not derive from std::exception, so a handler for that type misses this one and its
// siblings.
class ClientNotFoundException : public HsException {};
class VconSessionInUseException : public HsException {};
class ClientInsertException : public HsException {};
class ClientDeleteException : public HsException {};
class IoException : public HsException {};
class EagainException : public HsException {};
class RegFailException : public HsException {};
class SlipException : public HsException {};
class ClientDownException : public HsException {};
class RegDupException : public HsException {};
class RegMaxExceededException : public HsException {};

#endif  // ZUL_HS_EXCEPTION_H
