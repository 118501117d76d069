// Security descriptors, access lists and SIDs as book-keeping: they are checked for
// shape and kept, and never widen who may open an object.
#include <windows.h>

#include <cstring>
#include <new>

namespace
{

constexpr DWORD kSidMagic = 0x53494431; // marks our own SID records

// Our own layout rather than the Windows SID structure. The PSID values AllocateAndInitializeSid
// gives out point at one of these, so a SID built elsewhere has no magic where this code looks for
// it and is refused.
struct SidRecord
{
    DWORD magic;
    BYTE revision;
    BYTE subCount;
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD sub[8];
};

// Gives the length of a standard SID, not of SidRecord: one revision byte, one count byte and six
// authority bytes make 8, then 4 for each sub-authority in use. With two sub-authorities that is 8
// + 4 * 2 = 16.
DWORD SidLength(const SidRecord* sid)
{
    return 8 + 4 * DWORD(sid->subCount);
}

} // namespace

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor, DWORD dwRevision)
{
    if (pSecurityDescriptor == nullptr || dwRevision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(pSecurityDescriptor == nullptr ? ERROR_INVALID_PARAMETER : 1305);
        return FALSE;
    }
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    // Zeroing leaves the descriptor with no DACL and no control bits, so the revision has to be
    // written after it. That revision is what the other descriptor calls test.
    std::memset(sd, 0, sizeof *sd);
    sd->Revision = BYTE(dwRevision);
    return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR pSecurityDescriptor, BOOL bDaclPresent, PACL pDacl,
                               BOOL bDaclDefaulted)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(1338); // ERROR_INVALID_SECURITY_DESCR
        return FALSE;
    }
    // Both bits are dropped first, so a repeated call replaces the earlier answer instead of
    // adding to it. The defaulted flag counts just when a list is present.
    sd->Control = WORD(sd->Control & ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED));
    if (bDaclPresent) {
        sd->Control |= SE_DACL_PRESENT;
        // The pointer is kept, not the list: the caller's ACL has to live as long as the
        // descriptor.
        sd->Dacl = pDacl;
        if (bDaclDefaulted) {
            sd->Control |= SE_DACL_DEFAULTED;
        }
    } else {
        sd->Dacl = nullptr;
    }
    return TRUE;
}

BOOL IsValidSecurityDescriptor(PSECURITY_DESCRIPTOR pSecurityDescriptor)
{
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(pSecurityDescriptor);
    return sd != nullptr && sd->Revision == SECURITY_DESCRIPTOR_REVISION ? TRUE : FALSE;
}

BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY pIdentifierAuthority, BYTE nSubAuthorityCount,
                              DWORD nSubAuthority0, DWORD nSubAuthority1, DWORD nSubAuthority2, DWORD nSubAuthority3,
                              DWORD nSubAuthority4, DWORD nSubAuthority5, DWORD nSubAuthority6, DWORD nSubAuthority7,
                              PSID* pSid)
{
    // SidRecord has eight sub-authority slots, hence the upper limit. A count of 0 is accepted and
    // gives a length of 8.
    if (pIdentifierAuthority == nullptr || pSid == nullptr || nSubAuthorityCount > 8) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* sid = new (std::nothrow) SidRecord{};
    if (sid == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    sid->magic = kSidMagic;
    sid->revision = 1;
    sid->subCount = nSubAuthorityCount;
    sid->authority = *pIdentifierAuthority;
    const DWORD subs[8] = {nSubAuthority0, nSubAuthority1, nSubAuthority2, nSubAuthority3,
                           nSubAuthority4, nSubAuthority5, nSubAuthority6, nSubAuthority7};
    std::memcpy(sid->sub, subs, sizeof subs);
    *pSid = sid;
    return TRUE;
}

PVOID FreeSid(PSID pSid)
{
    auto* sid = static_cast<SidRecord*>(pSid);
    // A pointer that is not one of our records is handed back unchanged, which is how FreeSid
    // tells failure from the null of success.
    if (sid != nullptr && sid->magic == kSidMagic) {
        sid->magic = 0;
        delete sid;
        return nullptr;
    }
    return pSid;
}

BOOL IsValidSid(PSID pSid)
{
    auto* sid = static_cast<SidRecord*>(pSid);
    return sid != nullptr && sid->magic == kSidMagic ? TRUE : FALSE;
}

DWORD GetLengthSid(PSID pSid)
{
    return IsValidSid(pSid) ? SidLength(static_cast<SidRecord*>(pSid)) : 0;
}

BOOL InitializeAcl(PACL pAcl, DWORD nAclLength, DWORD dwAclRevision)
{
    // AclSize is a WORD, so a length above 0xFFFF could not be stored. A null list or a wrong
    // revision outranks a bad length when the error is picked.
    if (pAcl == nullptr || nAclLength < sizeof(ACL) || nAclLength > 0xFFFF || dwAclRevision != ACL_REVISION) {
        SetLastError(pAcl == nullptr || dwAclRevision != ACL_REVISION ? ERROR_INVALID_PARAMETER
                                                                      : ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // Just the header is cleared; the rest of the caller's buffer keeps its bytes.
    std::memset(pAcl, 0, sizeof(ACL));
    pAcl->AclRevision = BYTE(dwAclRevision);
    pAcl->AclSize = WORD(nAclLength);
    return TRUE;
}

BOOL AddAccessAllowedAce(PACL pAcl, DWORD dwAceRevision, DWORD AccessMask, PSID pSid)
{
    (void)AccessMask;
    if (pAcl == nullptr || pAcl->AclRevision != ACL_REVISION || dwAceRevision != ACL_REVISION || !IsValidSid(pSid)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ++pAcl->AceCount;
    return TRUE;
}
