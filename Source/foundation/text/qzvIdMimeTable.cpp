// The MIME type table.
#include "foundation/text/qzvIdMimeTable.h"

#include <iterator>
#include <string_view>

#include "foundation/core/qzvIdException.h"
#include "platform/rtl/SysUtils.h"

namespace qzv {

namespace {

//--- Tables ----------------------------------------------------------------------

// Extension "=" type. Some extensions come twice; loading keeps the first.
constexpr const char* GBuiltInMimeTypes[] = {
    ".nml=animation/narrative", ".aac=audio/mp4", ".aif=audio/x-aiff", ".aifc=audio/x-aiff",
    ".aiff=audio/x-aiff", ".au=audio/basic", ".gsm=audio/x-gsm", ".kar=audio/midi", ".m3u=audio/mpegurl",
    ".m3u=audio/x-mpegurl", ".m4a=audio/x-mpg", ".mid=audio/midi", ".midi=audio/midi", ".mpega=audio/x-mpg",
    ".mp2=audio/x-mpg", ".mp3=audio/x-mpg", ".mpga=audio/x-mpg", ".pls=audio/x-scpls",
    ".qcp=audio/vnd.qcelp", ".ra=audio/x-realaudio", ".ram=audio/x-pn-realaudio", ".rm=audio/x-pn-realaudio",
    ".sd2=audio/x-sd2", ".sid=audio/prs.sid", ".snd=audio/basic", ".wav=audio/x-wav", ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma", ".mjf=audio/x-vnd.AudioExplosion.MjuiceMediaFile", ".art=image/x-jg",
    ".bmp=image/bmp", ".cdr=image/x-coreldraw", ".cdt=image/x-coreldrawtemplate",
    ".cpt=image/x-corelphotopaint", ".djv=image/vnd.djvu", ".djvu=image/vnd.djvu", ".gif=image/gif",
    ".ief=image/ief", ".ico=image/x-icon", ".jng=image/x-jng", ".jpg=image/jpeg", ".jpeg=image/jpeg",
    ".jpe=image/jpeg", ".pat=image/x-coreldrawpattern", ".pcx=image/pcx", ".pbm=image/x-portable-bitmap",
    ".pgm=image/x-portable-graymap", ".pict=image/x-pict", ".png=image/x-png",
    ".pnm=image/x-portable-anymap", ".pntg=image/x-macpaint", ".ppm=image/x-portable-pixmap",
    ".psd=image/x-psd", ".qtif=image/x-quicktime", ".ras=image/x-cmu-raster", ".rf=image/vnd.rn-realflash",
    ".rgb=image/x-rgb", ".rp=image/vnd.rn-realpix", ".sgi=image/x-sgi", ".svg=image/svg+xml",
    ".svgz=image/svg+xml", ".targa=image/x-targa", ".tif=image/x-tiff", ".wbmp=image/vnd.wap.wbmp",
    ".webp=image/webp", ".xbm=image/xbm", ".xbm=image/x-xbitmap", ".xpm=image/x-xpixmap",
    ".xwd=image/x-xwindowdump", ".wbmp=image/vnd.wap.wbmp", ".323=text/h323", ".xml=text/xml",
    ".uls=text/iuls", ".txt=text/plain", ".rtx=text/richtext", ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext", ".htt=text/webviewhtml", ".htc=text/x-component", ".vcf=text/x-vcard",
    ".asf=video/x-ms-asf", ".asx=video/x-ms-asf", ".asx=video/x-ms-asf-plugin", ".avi=video/x-msvideo",
    ".dl=video/dl", ".dv=video/dv", ".flc=video/flc", ".fli=video/fli", ".gl=video/gl",
    ".lsf=video/x-la-asf", ".lsx=video/x-la-asf", ".mng=video/x-mng", ".mp2=video/mpeg", ".mp3=video/mpeg",
    ".mp4=video/mpeg", ".mpeg=video/x-mpeg2a", ".mpa=video/mpeg", ".mpe=video/mpeg", ".mpg=video/mpeg",
    ".ogv=video/ogg", ".moov=video/quicktime", ".mov=video/quicktime", ".mxu=video/vnd.mpegurl",
    ".qt=video/quicktime", ".qtc=video/x-qtc", ".rv=video/vnd.rn-realvideo", ".ivf=video/x-ivf",
    ".webm=video/webm", ".wm=video/x-ms-wm", ".wmp=video/x-ms-wmp", ".wmv=video/x-ms-wmv",
    ".wmx=video/x-ms-wmx", ".wvx=video/x-ms-wvx", ".rms=video/vnd.rn-realvideo-secure",
    ".asf=application/vnd.ms-asf", ".movie=video/x-sgi-movie", ".7z=application/x-7z-compressed",
    ".a=application/x-archive", ".aab=application/x-authorware-bin", ".aam=application/x-authorware-map",
    ".aas=application/x-authorware-seg", ".abw=application/x-abiword", ".ace=application/x-ace-compressed",
    ".ai=application/postscript", ".alz=application/x-alz-compressed", ".ani=application/x-navi-animation",
    ".arj=application/x-arj", ".bat=application/x-msdos-program", ".bcpio=application/x-bcpio",
    ".boz=application/x-bzip2", ".bz=application/x-bzip", ".bz2=application/x-bzip2",
    ".cab=application/vnd.ms-cab-compressed", ".cat=application/vnd.ms-pki.seccat", ".ccn=application/x-cnc",
    ".cco=application/x-cocoa", ".cdf=application/x-cdf", ".cer=application/x-x509-ca-cert",
    ".chm=application/vnd.ms-htmlhelp", ".chrt=application/vnd.kde.kchart",
    ".cil=application/vnd.ms-artgalry", ".class=application/java-vm", ".com=application/x-msdos-program",
    ".clp=application/x-msclip", ".cpio=application/x-cpio", ".cpt=application/mac-compactpro",
    ".cqk=application/x-calquick", ".crd=application/x-mscardfile", ".crl=application/pkix-crl",
    ".csh=application/x-csh", ".dar=application/x-dar", ".dbf=application/x-dbase",
    ".dcr=application/x-director", ".deb=application/x-debian-package", ".dir=application/x-director",
    ".dist=vnd.apple.installer+xml", ".distz=vnd.apple.installer+xml", ".dll=application/x-msdos-program",
    ".dmg=application/x-apple-diskimage", ".doc=application/msword", ".dot=application/msword",
    ".dvi=application/x-dvi", ".dxr=application/x-director", ".ebk=application/x-expandedbook",
    ".eps=application/postscript", ".evy=application/envoy", ".exe=application/x-msdos-program",
    ".fdf=application/vnd.fdf", ".fif=application/fractals", ".flm=application/vnd.kde.kivio",
    ".fml=application/x-file-mirror-list", ".gzip=application/x-gzip", ".gnumeric=application/x-gnumeric",
    ".gtar=application/x-gtar", ".gz=application/x-gzip", ".hdf=application/x-hdf",
    ".hlp=application/winhlp", ".hpf=application/x-icq-hpf", ".hqx=application/mac-binhex40",
    ".hta=application/hta", ".ims=application/vnd.ms-ims", ".ins=application/x-internet-signup",
    ".iii=application/x-iphone", ".iso=application/x-iso9660-image", ".jar=application/java-archive",
    ".karbon=application/vnd.kde.karbon", ".kfo=application/vnd.kde.kformula",
    ".kon=application/vnd.kde.kontour", ".kpr=application/vnd.kde.kpresenter",
    ".kpt=application/vnd.kde.kpresenter", ".kwd=application/vnd.kde.kword",
    ".kwt=application/vnd.kde.kword", ".latex=application/x-latex", ".lha=application/x-lzh",
    ".lcc=application/fastman", ".lrm=application/vnd.ms-lrm", ".lz=application/x-lzip",
    ".lzh=application/x-lzh", ".lzma=application/x-lzma", ".lzo=application/x-lzop",
    ".lzx=application/x-lzx", ".m13=application/x-msmediaview", ".m14=application/x-msmediaview",
    ".mpp=application/vnd.ms-project", ".mvb=application/x-msmediaview", ".man=application/x-troff-man",
    ".mdb=application/x-msaccess", ".me=application/x-troff-me", ".ms=application/x-troff-ms",
    ".msi=application/x-msi", ".mpkg=vnd.apple.installer+xml", ".mny=application/x-msmoney",
    ".nix=application/x-mix-transfer", ".o=application/x-object", ".oda=application/oda",
    ".odb=application/vnd.oasis.opendocument.database", ".odc=application/vnd.oasis.opendocument.chart",
    ".odf=application/vnd.oasis.opendocument.formula", ".odg=application/vnd.oasis.opendocument.graphics",
    ".odi=application/vnd.oasis.opendocument.image", ".odm=application/vnd.oasis.opendocument.text-master",
    ".odp=application/vnd.oasis.opendocument.presentation",
    ".ods=application/vnd.oasis.opendocument.spreadsheet", ".ogg=application/ogg",
    ".odt=application/vnd.oasis.opendocument.text",
    ".otg=application/vnd.oasis.opendocument.graphics-template",
    ".oth=application/vnd.oasis.opendocument.text-web",
    ".otp=application/vnd.oasis.opendocument.presentation-template",
    ".ots=application/vnd.oasis.opendocument.spreadsheet-template",
    ".ott=application/vnd.oasis.opendocument.text-template", ".p10=application/pkcs10",
    ".p12=application/x-pkcs12", ".p7b=application/x-pkcs7-certificates", ".p7m=application/pkcs7-mime",
    ".p7r=application/x-pkcs7-certreqresp", ".p7s=application/pkcs7-signature",
    ".package=application/vnd.autopackage", ".pfr=application/font-tdpfr", ".pkg=vnd.apple.installer+xml",
    ".pdf=application/pdf", ".pko=application/vnd.ms-pki.pko", ".pl=application/x-perl",
    ".pnq=application/x-icq-pnq", ".pot=application/mspowerpoint", ".pps=application/mspowerpoint",
    ".ppt=application/mspowerpoint", ".ppz=application/mspowerpoint", ".ps=application/postscript",
    ".pub=application/x-mspublisher", ".qpw=application/x-quattropro", ".qtl=application/x-quicktimeplayer",
    ".rar=application/rar", ".rdf=application/rdf+xml", ".rjs=application/vnd.rn-realsystem-rjs",
    ".rm=application/vnd.rn-realmedia", ".rmf=application/vnd.rmf",
    ".rmp=application/vnd.rn-rn_music_package", ".rmx=application/vnd.rn-realsystem-rmx",
    ".rnx=application/vnd.rn-realplayer", ".rpm=application/x-redhat-package-manager",
    ".rsml=application/vnd.rn-rsml", ".rtsp=application/x-rtsp", ".rss=application/rss+xml",
    ".scm=application/x-icq-scm", ".ser=application/java-serialized-object", ".scd=application/x-msschedule",
    ".sda=application/vnd.stardivision.draw", ".sdc=application/vnd.stardivision.calc",
    ".sdd=application/vnd.stardivision.impress", ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation", ".setreg=application/set-registration-initiation",
    ".sh=application/x-sh", ".shar=application/x-shar", ".shw=application/presentations",
    ".sit=application/x-stuffit", ".sitx=application/x-stuffitx", ".skd=application/x-koan",
    ".skm=application/x-koan", ".skp=application/x-koan", ".skt=application/x-koan",
    ".smf=application/vnd.stardivision.math", ".smi=application/smil", ".smil=application/smil",
    ".spl=application/futuresplash", ".ssm=application/streamingmedia",
    ".sst=application/vnd.ms-pki.certstore", ".stc=application/vnd.sun.xml.calc.template",
    ".std=application/vnd.sun.xml.draw.template", ".sti=application/vnd.sun.xml.impress.template",
    ".stl=application/vnd.ms-pki.stl", ".stw=application/vnd.sun.xml.writer.template",
    ".svi=application/softvision", ".sv4cpio=application/x-sv4cpio", ".sv4crc=application/x-sv4crc",
    ".swf=application/x-shockwave-flash", ".swf1=application/x-shockwave-flash",
    ".sxc=application/vnd.sun.xml.calc", ".sxi=application/vnd.sun.xml.impress",
    ".sxm=application/vnd.sun.xml.math", ".sxw=application/vnd.sun.xml.writer",
    ".sxg=application/vnd.sun.xml.writer.global", ".t=application/x-troff", ".tar=application/x-tar",
    ".tcl=application/x-tcl", ".tex=application/x-tex", ".texi=application/x-texinfo",
    ".texinfo=application/x-texinfo", ".tbz=application/x-bzip-compressed-tar",
    ".tbz2=application/x-bzip-compressed-tar", ".tgz=application/x-compressed-tar",
    ".tlz=application/x-lzip-compressed-tar", ".tr=application/x-troff", ".trm=application/x-msterminal",
    ".troff=application/x-troff", ".tsp=application/dsptype", ".torrent=application/x-bittorrent",
    ".ttz=application/t-time", ".txz=application/x-xz-compressed-tar", ".udeb=application/x-debian-package",
    ".uin=application/x-icq", ".urls=application/x-url-list", ".ustar=application/x-ustar",
    ".vcd=application/x-cdlink", ".vor=application/vnd.stardivision.writer", ".vsl=application/x-cnet-vsl",
    ".wcm=application/vnd.ms-works", ".wb1=application/x-quattropro", ".wb2=application/x-quattropro",
    ".wb3=application/x-quattropro", ".wdb=application/vnd.ms-works", ".wks=application/vnd.ms-works",
    ".wmd=application/x-ms-wmd", ".wms=application/x-ms-wms", ".wmz=application/x-ms-wmz",
    ".wp5=application/wordperfect5.1", ".wpd=application/wordperfect", ".wpl=application/vnd.ms-wpl",
    ".wps=application/vnd.ms-works", ".wri=application/x-mswrite", ".xfdf=application/vnd.adobe.xfdf",
    ".xls=application/x-msexcel", ".xlb=application/x-msexcel", ".xpi=application/x-xpinstall",
    ".xps=application/vnd.ms-xpsdocument", ".xsd=application/vnd.sun.xml.draw",
    ".xul=application/vnd.mozilla.xul+xml", ".z=application/x-compress", ".zoo=application/x-zoo",
    ".zip=application/x-zip-compressed", ".wml=text/vnd.wap.wml", ".wmlc=application/vnd.wap.wmlc",
    ".wmls=text/vnd.wap.wmlscript", ".wmlsc=application/vnd.wap.wmlscriptc", ".asm=text/x-asm",
    ".p=text/x-pascal", ".pas=text/x-pascal", ".cs=text/x-csharp", ".c=text/x-csrc", ".c++=text/x-c++src",
    ".cpp=text/x-c++src", ".cxx=text/x-c++src", ".cc=text/x-c++src", ".h=text/x-chdr", ".h++=text/x-c++hdr",
    ".hpp=text/x-c++hdr", ".hxx=text/x-c++hdr", ".hh=text/x-c++hdr", ".java=text/x-java", ".css=text/css",
    ".js=text/javascript", ".htm=text/html", ".html=text/html", ".xhtml=application/xhtml+xml",
    ".xht=application/xhtml+xml", ".ls=text/javascript", ".mocha=text/javascript",
    ".shtml=server-parsed-html", ".sgm=text/sgml", ".sgml=text/sgml", ".mht=message/rfc822", ".xml=text/xml",
    ".rdf=application/rdf+xml", ".rss=application/rss+xml",
};
// Counts lines, not distinct extensions, so a repeated extension counts too. Adding or removing a
// table line stops the build until this number is changed; the line and extension counts quoted in
// the header have to follow by hand.
static_assert(std::size(GBuiltInMimeTypes) == 384);

// The answer of GetFileMIMEType for an unknown extension and for a name without one. It is a
// fallback and no table entry, so with the built-in list GetDefaultFileExt finds no extension for
// it.
constexpr const char* GDefaultMimeType = "application/octet-stream";

//--- Helpers ---------------------------------------------------------------------

// From the last "." after the last path delimiter, "." included; "" when
// the name has none.
String FileExtOf(const String& AFileName) {
    // Both kinds of slash count as a path delimiter on every platform, so a name sent by another
    // system is cut in the same way.
    const size_t LDelim = AFileName.find_last_of("/\\");
    const size_t LDot = AFileName.rfind('.');
    // A dot before the last delimiter belongs to a directory: in "dir.d/readme" the dot is at 3
    // and the delimiter at 5, so the result is "". The npos test on LDelim is needed because npos
    // is the largest size_t; without it every plain file name would seem to have its dot before
    // the delimiter.
    if (LDot == String::npos || (LDelim != String::npos && LDot < LDelim)) return String();
    // The last dot counts, so "archive.tar.gz" gives ".gz", and a name such as ".profile" is all
    // extension.
    return AFileName.substr(LDot);
}

}  // namespace

//--- TIdMimeTable ----------------------------------------------------------------

TIdMimeTable::TIdMimeTable(bool AutoFill)
    : FMIMEList(std::make_unique<TStringList>()), FFileExt(std::make_unique<TStringList>()) {
    // No virtual call from here: the table's own steps run.
    if (AutoFill) TIdMimeTable::BuildCache();
}

TIdMimeTable::~TIdMimeTable() = default;

// Goes through a temporary list so that the built-in lines pass the same splitting, lower-casing
// and duplicate check as lines given by a caller. LoadFromStrings clears the table first, so pairs
// added earlier with AddMimeType are lost.
void TIdMimeTable::FillFromBuiltInList() {
    TStringList LList;
    {
        // The inner block ends the update scope before LoadFromStrings reads the list.
        TUpdateScope<TStrings> LUpdate(LList);
        for (const char* LLine : GBuiltInMimeTypes) LList.Add(LLine);
    }
    // The separator has to match the one written in GBuiltInMimeTypes. A line without it would be
    // skipped silently and its extension would be missing from the table.
    LoadFromStrings(&LList, '=');
}

// Runs from the constructor and again from both lookups whenever they miss, so it has to be cheap
// and harmless to repeat. A handler is called on each such miss. If the handler itself looks up
// something missing in the same table, the lookup comes back here and calls the handler again.
void TIdMimeTable::BuildCache() {
    if (OnBuildCache) {
        OnBuildCache(this);
        return;
    }
    // The count test keeps a miss from reloading the list and wiping pairs added by hand. It also
    // means that one entry is enough to stop the fill: a table built with AutoFill false and given
    // just ".foo" answers ".txt" with the default type.
    if (FFileExt->Count() == 0) TIdMimeTable::FillFromBuiltInList();
}

// Expects the form in which AddMimeType stores an extension, lower case with its dot; the callers
// bring it into that form first. The result is also the position of the type in FMIMEList.
int32_t TIdMimeTable::IndexOfExt(const String& AExt) const { return FFileExt->IndexOf(AExt); }

// Normalizes both texts, then makes all its checks before it touches a list, so a refused pair
// leaves the table as it was. "TXT" with "Text/Plain" is stored as ".txt" and "text/plain".
void TIdMimeTable::AddMimeType(const String& Ext, const String& MIMEType, bool ARaiseOnError) {
    String LExt = AnsiLowerCase(Ext);
    const String LType = AnsiLowerCase(MIMEType);
    // Has to come before the dot is put in front: LExt[0] needs a character to look at, and an
    // empty extension would otherwise be stored as a bare ".".
    if (LExt.empty()) {
        if (ARaiseOnError) throw EIdException(RSMIMEExtensionEmpty);
        return;
    }
    if (LType.empty()) {
        if (ARaiseOnError) throw EIdException(RSMIMEMIMETypeEmpty);
        return;
    }
    // Done before the duplicate check; otherwise "txt" would not be found beside a stored ".txt"
    // and the extension would be added a second time.
    if (LExt[0] != '.') LExt.insert(0, 1, '.');
    // The pair already present wins and its type is not updated. With the built-in list ".mp3"
    // therefore stays "audio/x-mpg", although a later line gives "video/mpeg".
    if (IndexOfExt(LExt) >= 0) {
        if (ARaiseOnError) throw EIdException(RSMIMEMIMEExtAlreadyExists);
        return;
    }
    // The two additions belong together and nothing may come between them that leaves early: a
    // position found in one list is used to read the other, so both need the same length and
    // order.
    FFileExt->Add(LExt);
    FMIMEList->Add(LType);
}

// Not const, because a miss may fill the table. "PHOTO.JPG" is reduced to ".JPG", lower-cased to
// ".jpg" and found as "image/jpeg".
String TIdMimeTable::GetFileMIMEType(const String& AFileName) {
    const String LExt = AnsiLowerCase(FileExtOf(AFileName));
    int32_t LIndex = IndexOfExt(LExt);
    // One more try after BuildCache, which lets a table built with AutoFill false load itself on
    // first use. A name without an extension also comes this way, since AddMimeType refuses an
    // empty extension and "" is thus not in the list.
    if (LIndex < 0) {
        BuildCache();
        LIndex = IndexOfExt(LExt);
    }
    return LIndex >= 0 ? FMIMEList->Strings(LIndex) : String(GDefaultMimeType);
}

// The reverse lookup, with the same second try after a miss. The whole text is compared, so a
// value that carries parameters, such as "text/html; charset=utf-8", does not match the plain
// "text/html" of the built-in list; the caller has to cut them off first.
String TIdMimeTable::GetDefaultFileExt(const String& MIMEType) {
    const String LType = AnsiLowerCase(MIMEType);
    int32_t LIndex = FMIMEList->IndexOf(LType);
    if (LIndex < 0) {
        BuildCache();
        LIndex = FMIMEList->IndexOf(LType);
    }
    // Among several extensions of one type, table order decides: "image/jpeg" gives ".jpg" because
    // that line stands before ".jpeg". Dropped duplicates do not count: "video/mpeg" gives ".mp4",
    // since its ".mp2" and ".mp3" lines lost to earlier audio lines. Reordering the built-in list
    // can change these answers.
    return LIndex >= 0 ? FFileExt->Strings(LIndex) : String();
}

void TIdMimeTable::LoadFromStrings(TStrings* AStrings, char MimeSeparator) {
    // Checked before the lists are cleared, so a null argument leaves the table unchanged.
    QZV_ASSERT(AStrings != nullptr);
    // Both lists are emptied together to keep their positions in step.
    FFileExt->Clear();
    FMIMEList->Clear();
    for (int32_t I = 0; I < AStrings->Count(); ++I) {
        const String LLine = AStrings->Strings(I);
        // Splits at the first separator, so a type may contain the separator but an extension may
        // not. Nothing is trimmed: ".txt = text/plain" would store the extension with a trailing
        // blank, and lookups for ".txt" would miss it.
        const size_t LPos = LLine.find(MimeSeparator);
        if (LPos == String::npos) continue;
        // False makes AddMimeType pass over empty parts and repeated extensions instead of
        // raising, so one bad line does not end the load half way. The line "=text/plain" has an
        // empty extension and is dropped here.
        AddMimeType(AnsiLowerCase(std::string_view(LLine).substr(0, LPos)), LLine.substr(LPos + 1), false);
    }
}

// The counterpart of LoadFromStrings: reading the lines back with the same separator restores the
// table, provided no extension contains that separator. After the built-in list this writes one
// line per distinct extension, not one per line of the source table.
void TIdMimeTable::SaveToStrings(TStrings* AStrings, char MimeSeparator) const {
    QZV_ASSERT(AStrings != nullptr);
    // Dereferences the list, so the null check has to stay above it. The scope covers the clearing
    // as well as the additions.
    TUpdateScope<TStrings> LUpdate(*AStrings);
    AStrings->Clear();
    // The count of one list serves for both, which relies on their equal length.
    for (int32_t I = 0; I < FFileExt->Count(); ++I)
        AStrings->Add(FFileExt->Strings(I) + MimeSeparator + FMIMEList->Strings(I));
}

// Uses a local table without a handler, so the result depends on the built-in list alone and not
// on pairs that a caller added to some other table. The cost is a complete load for each call.
String MimeTypeOfFile(const String& AFileName) {
    TIdMimeTable LTable(true);
    return LTable.GetFileMIMEType(AFileName);
}

}  // namespace qzv
