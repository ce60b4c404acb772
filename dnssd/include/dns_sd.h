/* SPDX-License-Identifier: MIT */
/* The DNS-SD client interface (the documented dns_sd.h calls, types, flags and error codes
 * that liblanpeek uses), implemented on Linux hosts over avahi-daemon's D-Bus interface by
 * liblanpeek-dnssd. */
#ifndef LANPEEK_DNS_SD_H
#define LANPEEK_DNS_SD_H

#include <stdint.h>

#if defined(LANPEEK_DNSSD_BUILDING)
#define DNSSD_EXPORT __attribute__((visibility("default")))
#else
#define DNSSD_EXPORT
#endif
#define DNSSD_API

#ifdef __cplusplus
extern "C" {
#endif

struct sockaddr;

typedef struct _DNSServiceRef_t *DNSServiceRef;
typedef uint32_t DNSServiceFlags;
typedef uint32_t DNSServiceProtocol;
typedef int32_t DNSServiceErrorType;

enum {
  kDNSServiceFlagsMoreComing = 0x1,
  kDNSServiceFlagsAdd = 0x2,
  kDNSServiceFlagsDefault = 0x4,
  kDNSServiceFlagsNoAutoRename = 0x8,
  kDNSServiceFlagsShared = 0x10,
  kDNSServiceFlagsUnique = 0x20,
  kDNSServiceFlagsBrowseDomains = 0x40,
  kDNSServiceFlagsRegistrationDomains = 0x80,
  kDNSServiceFlagsLongLivedQuery = 0x100,
  kDNSServiceFlagsAllowRemoteQuery = 0x200,
  kDNSServiceFlagsForceMulticast = 0x400,
  kDNSServiceFlagsShareConnection = 0x4000
};

enum {
  kDNSServiceProtocol_IPv4 = 0x01,
  kDNSServiceProtocol_IPv6 = 0x02,
  kDNSServiceProtocol_UDP = 0x10,
  kDNSServiceProtocol_TCP = 0x20
};

#define kDNSServiceInterfaceIndexAny 0
#define kDNSServiceInterfaceIndexLocalOnly ((uint32_t)-1)

enum {
  kDNSServiceErr_NoError = 0,
  kDNSServiceErr_Unknown = -65537,
  kDNSServiceErr_NoSuchName = -65538,
  kDNSServiceErr_NoMemory = -65539,
  kDNSServiceErr_BadParam = -65540,
  kDNSServiceErr_BadReference = -65541,
  kDNSServiceErr_BadState = -65542,
  kDNSServiceErr_BadFlags = -65543,
  kDNSServiceErr_Unsupported = -65544,
  kDNSServiceErr_NotInitialized = -65545,
  kDNSServiceErr_AlreadyRegistered = -65547,
  kDNSServiceErr_NameConflict = -65548,
  kDNSServiceErr_Invalid = -65549,
  kDNSServiceErr_Firewall = -65550,
  kDNSServiceErr_Incompatible = -65551,
  kDNSServiceErr_BadInterfaceIndex = -65552,
  kDNSServiceErr_Refused = -65553,
  kDNSServiceErr_NoSuchRecord = -65554,
  kDNSServiceErr_NoAuth = -65555,
  kDNSServiceErr_NoSuchKey = -65556,
  kDNSServiceErr_NATTraversal = -65557,
  kDNSServiceErr_DoubleNAT = -65558,
  kDNSServiceErr_BadTime = -65559,
  kDNSServiceErr_BadSig = -65560,
  kDNSServiceErr_BadKey = -65561,
  kDNSServiceErr_Transient = -65562,
  kDNSServiceErr_ServiceNotRunning = -65563,
  kDNSServiceErr_NATPortMappingUnsupported = -65564,
  kDNSServiceErr_NATPortMappingDisabled = -65565,
  kDNSServiceErr_NoRouter = -65566,
  kDNSServiceErr_PollingMode = -65567,
  kDNSServiceErr_Timeout = -65568
};

/* Largest domain name and service-instance name texts, with their terminating NUL. */
#define kDNSServiceMaxServiceName 64
#define kDNSServiceMaxDomainName 1009

DNSSD_EXPORT int DNSSD_API DNSServiceRefSockFD(DNSServiceRef sdRef);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef sdRef);
DNSSD_EXPORT void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef sdRef);
/* A connection that refs made with kDNSServiceFlagsShareConnection (and *sdRef set to it)
   reply through: one descriptor for all of them, and DNSServiceProcessResult on it delivers
   their replies. Deallocating it deallocates them; a subordinate may also go on its own. */
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceCreateConnection(DNSServiceRef *sdRef);

typedef void(DNSSD_API *DNSServiceBrowseReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                               uint32_t interfaceIndex,
                                               DNSServiceErrorType errorCode,
                                               const char *serviceName, const char *regtype,
                                               const char *replyDomain, void *context);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef *sdRef,
                                                            DNSServiceFlags flags,
                                                            uint32_t interfaceIndex,
                                                            const char *regtype,
                                                            const char *domain,
                                                            DNSServiceBrowseReply callBack,
                                                            void *context);

/* port is in network byte order. */
typedef void(DNSSD_API *DNSServiceResolveReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                uint32_t interfaceIndex,
                                                DNSServiceErrorType errorCode,
                                                const char *fullname, const char *hosttarget,
                                                uint16_t port, uint16_t txtLen,
                                                const unsigned char *txtRecord, void *context);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef *sdRef,
                                                             DNSServiceFlags flags,
                                                             uint32_t interfaceIndex,
                                                             const char *name,
                                                             const char *regtype,
                                                             const char *domain,
                                                             DNSServiceResolveReply callBack,
                                                             void *context);

typedef void(DNSSD_API *DNSServiceGetAddrInfoReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                    uint32_t interfaceIndex,
                                                    DNSServiceErrorType errorCode,
                                                    const char *hostname,
                                                    const struct sockaddr *address,
                                                    uint32_t ttl, void *context);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceGetAddrInfo(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex,
    DNSServiceProtocol protocol, const char *hostname, DNSServiceGetAddrInfoReply callBack,
    void *context);

typedef void(DNSSD_API *DNSServiceRegisterReply)(DNSServiceRef sdRef, DNSServiceFlags flags,
                                                 DNSServiceErrorType errorCode,
                                                 const char *name, const char *regtype,
                                                 const char *domain, void *context);
/* port is in network byte order. */
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceRegister(
    DNSServiceRef *sdRef, DNSServiceFlags flags, uint32_t interfaceIndex, const char *name,
    const char *regtype, const char *domain, const char *host, uint16_t port, uint16_t txtLen,
    const void *txtRecord, DNSServiceRegisterReply callBack, void *context);

/* Replaces a record of a registration in place; recordRef NULL means its primary TXT record. */
typedef struct _DNSRecordRef_t *DNSRecordRef;
DNSSD_EXPORT DNSServiceErrorType DNSSD_API DNSServiceUpdateRecord(DNSServiceRef sdRef,
                                                                  DNSRecordRef recordRef,
                                                                  DNSServiceFlags flags,
                                                                  uint16_t rdlen, const void *rdata,
                                                                  uint32_t ttl);

/* TXT records (RFC 6763 section 6). */
typedef union _TXTRecordRef_t {
  char PrivateData[16];
  char *ForceNaturalAlignment;
} TXTRecordRef;

DNSSD_EXPORT void DNSSD_API TXTRecordCreate(TXTRecordRef *txtRecord, uint16_t bufferLen,
                                            void *buffer);
DNSSD_EXPORT void DNSSD_API TXTRecordDeallocate(TXTRecordRef *txtRecord);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API TXTRecordSetValue(TXTRecordRef *txtRecord,
                                                             const char *key, uint8_t valueSize,
                                                             const void *value);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API TXTRecordRemoveValue(TXTRecordRef *txtRecord,
                                                                const char *key);
DNSSD_EXPORT uint16_t DNSSD_API TXTRecordGetLength(const TXTRecordRef *txtRecord);
DNSSD_EXPORT const void *DNSSD_API TXTRecordGetBytesPtr(const TXTRecordRef *txtRecord);
DNSSD_EXPORT int DNSSD_API TXTRecordContainsKey(uint16_t txtLen, const void *txtRecord,
                                                const char *key);
DNSSD_EXPORT const void *DNSSD_API TXTRecordGetValuePtr(uint16_t txtLen, const void *txtRecord,
                                                        const char *key, uint8_t *valueLen);
DNSSD_EXPORT uint16_t DNSSD_API TXTRecordGetCount(uint16_t txtLen, const void *txtRecord);
DNSSD_EXPORT DNSServiceErrorType DNSSD_API TXTRecordGetItemAtIndex(
    uint16_t txtLen, const void *txtRecord, uint16_t itemIndex, uint16_t keyBufLen, char *key,
    uint8_t *valueLen, const void **value);

#ifdef __cplusplus
}
#endif

#endif
