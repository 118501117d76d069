// Security descriptors, access lists and SIDs as book-keeping only: nothing here
// changes who may open an object (pipes stay owner-only).
#pragma once

#include "win32/types.h"

constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr DWORD SECURITY_DESCRIPTOR_MIN_LENGTH = 20;
constexpr DWORD ACL_REVISION = 2;
// The RIDs here are the sub-authorities that follow an identifier authority in a SID. Under
// authority 5, 0x0B alone gives S-1-5-11, and 0x20 followed by 0x220 gives S-1-5-32-544; under
// authority 1, 0 gives S-1-1-0.
constexpr DWORD SECURITY_AUTHENTICATED_USER_RID = 0x0000000B;
constexpr DWORD SECURITY_WORLD_RID = 0x00000000;
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 0x00000020;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 0x00000220;

// This header is 8 bytes. AclSize is a WORD, so a list cannot record more than 65535 bytes.
struct ACL
{
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
};
using PACL = ACL*;

using PSID = void*;

// The six bytes form one number, most significant first, which is why the small authorities below
// set only the last byte.
struct SID_IDENTIFIER_AUTHORITY
{
    BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;
// The outer braces are for the struct and the inner ones for its array, so the macro works only as
// an initializer, not as an expression to assign later.
#define SECURITY_NT_AUTHORITY                                                                                          \
    {                                                                                                                  \
        {                                                                                                              \
            0, 0, 0, 0, 0, 5                                                                                           \
        }                                                                                                              \
    }
#define SECURITY_WORLD_SID_AUTHORITY                                                                                   \
    {                                                                                                                  \
        {                                                                                                              \
            0, 0, 0, 0, 0, 1                                                                                           \
        }                                                                                                              \
    }

// The owner, group and lists are held as pointers, so what they point to must outlive the use of
// the descriptor.
struct SECURITY_DESCRIPTOR
{
    BYTE Revision;
    BYTE Sbz1;
    WORD Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
};
using PSECURITY_DESCRIPTOR = void*;

// Both are bits of Control and can be set together (0x0004 | 0x0008 = 0x000C). On Windows a
// present but null list differs from an absent one, so the bit has to be tested and not just the
// Dacl pointer.
constexpr WORD SE_DACL_PRESENT = 0x0004;
constexpr WORD SE_DACL_DEFAULTED = 0x0008;

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted);
BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor);

// SIDs live on the heap until FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid);
// On Windows the result is null on success and the pointer passed in on failure, the reverse of a
// BOOL test.
PVOID FreeSid(PSID pSid);
DWORD GetLengthSid(PSID pSid);
BOOL IsValidSid(PSID pSid);

// The list is a header in the caller's buffer; an entry adds to its count and size.
BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision);
BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid);
