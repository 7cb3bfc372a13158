// The profile store: files through libxml2, checks, kevad.ini's start-up
// entry, and the installer steps.
#include "profile_store.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cstdlib>
#include <memory>

#include "cp932.h"
#include "vln.h"
#include "platform/identity.h"
#include "platform/user_files.h"

namespace {

// The profile-value key the service decrypts enc_ values with.
const char kProfileValueKey[] = "3c9d0e7a51b2f4860d1e2a3b4c5d6e7f80919a2b";
const unsigned kMsgEncryptFailed = 22235;
// Profiles are small; anything near this is not one.
const qint64 kMaxDocumentSize = 16 * 1024 * 1024;
const char kEndCertificate[] = "-----END CERTIFICATE-----";

QString number2(int n) { return QString::asprintf("%02d", n); }

bool contains_null(const QString& s) { return s.contains(QLatin1String("(null)")); }

// ---------------------------------------------------------------- files

bool read_bytes(const QString& path, QByteArray& out) {
  // A pipe or a device named as a profile would block the window thread.
  if (!QFileInfo(path).isFile()) return false;
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  if (f.size() > kMaxDocumentSize) return false;
  out = f.read(kMaxDocumentSize + 1);
  return f.error() == QFile::NoError && out.size() <= kMaxDocumentSize;
}

// Writes through "<path>.tmp" and a rename. The temporary name is opened
// without following a link, so nobody can aim the write at another file, and
// the rename replaces the old file in one step: a failure at any point leaves
// the old file as it was.
bool write_replacing(const QString& path, const QByteArray& data) {
  return velarn::write_file_replacing(QFile::encodeName(path).toStdString(), data.constData(), size_t(data.size()));
}

// ---------------------------------------------------------------- XML

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The XML library would write control characters as references that no
// reader accepts, and the file could not be loaded again.
QByteArray xml_text(const QString& value) {
  QByteArray utf8 = value.toUtf8();
  QByteArray out;
  out.reserve(utf8.size());
  for (char c : utf8)
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += c;
  return out;
}

void add_element(xmlNode* parent, const char* name, const QString& value) {
  xmlNewTextChild(parent, nullptr, BAD_CAST name, BAD_CAST xml_text(value).constData());
}

void add_if(xmlNode* parent, const char* name, const QString& value) {
  if (!value.isEmpty()) add_element(parent, name, value);
}

xmlNode* child(xmlNode* parent, const char* name) {
  for (xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST name) == 0) return n;
  return nullptr;
}

// The text of the first child element with that name; false when absent.
bool get(xmlNode* parent, const char* name, QString& out) {
  xmlNode* n = child(parent, name);
  if (!n) return false;
  xmlChar* s = xmlNodeGetContent(n);
  out = s ? QString::fromUtf8(reinterpret_cast<const char*>(s)) : QString();
  xmlFree(s);
  return true;
}

QString get_text(xmlNode* parent, const char* name) {
  QString s;
  get(parent, name, s);
  return s;
}

// Leading decimal digits, as the settings were always read; absent is 0.
int get_int(xmlNode* parent, const char* name) {
  QString s;
  if (!get(parent, name, s)) return 0;
  return std::atoi(s.trimmed().toLatin1().constData());
}

QString escape5(const QString& s) {
  QString out = s;
  out.replace('&', QLatin1String("&amp;"));
  out.replace('\'', QLatin1String("&apos;"));
  out.replace('"', QLatin1String("&quot;"));
  out.replace('<', QLatin1String("&lt;"));
  out.replace('>', QLatin1String("&gt;"));
  return out;
}

// ---------------------------------------------------------------- checks

int no_password(char*, int, int, void*) { return -1; }

bool readable_certificate(const QString& pem) {
  QByteArray bytes = pem.toUtf8();
  BIO* bio = BIO_new_mem_buf(bytes.constData(), int(bytes.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, no_password, nullptr) : nullptr;
  BIO_free(bio);
  if (!cert) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    cert = d2i_X509(nullptr, &p, long(bytes.size()));
  }
  ERR_clear_error();
  X509_free(cert);
  return cert != nullptr;
}

bool key_matches(const QString& certPem, const QString& keyPem) {
  QByteArray c = certPem.toUtf8(), k = keyPem.toUtf8();
  BIO* cb = BIO_new_mem_buf(c.constData(), int(c.size()));
  BIO* kb = BIO_new_mem_buf(k.constData(), int(k.size()));
  X509* cert = cb ? PEM_read_bio_X509(cb, nullptr, no_password, nullptr) : nullptr;
  EVP_PKEY* key = kb ? PEM_read_bio_PrivateKey(kb, nullptr, no_password, nullptr) : nullptr;
  bool ok = cert && key && X509_check_private_key(cert, key) == 1;
  EVP_PKEY_free(key);
  X509_free(cert);
  BIO_free(cb);
  BIO_free(kb);
  ERR_clear_error();
  return ok;
}

bool all_digits(const QString& s) {
  for (QChar c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool above_65535(const QString& digits) {
  QString s = digits;
  while (s.size() > 1 && s.startsWith('0')) s.remove(0, 1);
  return s.size() > 5 || (s.size() == 5 && s > QLatin1String("65535"));
}

bool good_mac(const QString& mac) {
  static const QString allowed = QStringLiteral("0123456789abcdefABCDEF:\r\n");
  if (mac.size() != 17 || velarn::cp932::has_kana_or_kanji(mac)) return false;
  for (QChar c : mac)
    if (!allowed.contains(c)) return false;
  return true;
}

// ---------------------------------------------------------------- kevad.ini

// kevad.ini is handled as bytes: lines the store does not own go back
// exactly as they came.
struct IniLines {
  QList<QByteArray> lines;
  // Section of each line ("" before the first header), lower case.
  QList<QByteArray> sections() const {
    QList<QByteArray> out;
    QByteArray current;
    for (const QByteArray& l : lines) {
      QByteArray t = l.trimmed();
      if (t.startsWith('[')) {
        int end = t.indexOf(']');
        current = t.mid(1, end < 0 ? -1 : end - 1).trimmed().toLower();
      }
      out.append(current);
    }
    return out;
  }
};

// A missing file gives no lines; an unreadable one is an error, so that the
// service's other settings are never lost by a rewrite.
bool read_ini(const QString& path, IniLines& ini) {
  QFile f(path);
  if (!f.exists()) return true;
  QByteArray all;
  if (!read_bytes(path, all)) return false;
  for (QByteArray line : all.split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    ini.lines.append(line);
  }
  return true;
}

// "StartupProfile = x", "startupprofile=x": the service ignores blanks around
// the equals sign and letter case, so the store does too.
bool is_startup_line(const QByteArray& line, QByteArray* value) {
  int eq = line.indexOf('=');
  if (eq < 0 || line.left(eq).trimmed().toLower() != "startupprofile") return false;
  if (value) *value = line.mid(eq + 1).trimmed();
  return true;
}

bool is_client_header(const QByteArray& line) {
  QByteArray t = line.trimmed().toLower();
  return t.startsWith("[client]");
}

// ---------------------------------------------------------------- proxy

// "http://user:pass@host:port/" or "host:port" into host and port.
bool parse_proxy_url(QString text, QString& host, QString& port) {
  text = text.trimmed();
  if (text.isEmpty()) return false;
  int scheme = text.indexOf(QLatin1String("://"));
  if (scheme >= 0) text = text.mid(scheme + 3);
  int slash = text.indexOf('/');
  if (slash >= 0) text.truncate(slash);
  int at = text.lastIndexOf('@');
  if (at >= 0) text = text.mid(at + 1);
  if (text.startsWith('[')) {
    int close = text.indexOf(']');
    if (close < 0) return false;
    host = text.mid(1, close - 1);
    QString rest = text.mid(close + 1);
    port = rest.startsWith(':') ? rest.mid(1) : QString();
  } else {
    int colon = text.indexOf(':');
    host = colon < 0 ? text : text.left(colon);
    port = colon < 0 ? QString() : text.mid(colon + 1);
  }
  return !host.isEmpty();
}

QString current_user() {
  std::string name = velarn::identity::current_user_name();
  if (!name.empty()) return QString::fromLocal8Bit(name.data(), qsizetype(name.size()));
  return qEnvironmentVariable("USER");
}

bool make_writable(const QString& path) {
  QFile f(path);
  return f.setPermissions(f.permissions() | QFile::WriteOwner);
}

bool has_vln_suffix(const QString& name, Qt::CaseSensitivity cs) { return name.endsWith(QLatin1String(".vln"), cs); }

}  // namespace

// ==================================================================== store

int CMainFileFunction::Message(unsigned id, const QString& arg) {
  if (m_hooks.message) return m_hooks.message(id, kExclamation, arg);
  qWarning("message %u: %s", id, qPrintable(arg));
  return 0;
}

bool CMainFileFunction::EnsureAccess() {
  if (m_hooks.ensureAccess) return m_hooks.ensureAccess();
  QFileInfo dir(m_paths.dataFolder);
  return dir.isDir() && dir.isReadable() && dir.isWritable() && dir.isExecutable();
}

// A profile exported to a folder of the user's choice does not depend on the
// data folder's rights.
bool CMainFileFunction::EnsureAccessFor(const QString& path) {
  QString folder = QDir::cleanPath(QFileInfo(path).absolutePath());
  if (folder != QDir::cleanPath(QFileInfo(m_paths.dataFolder).absoluteFilePath())) return true;
  return EnsureAccess();
}

QString CMainFileFunction::Encrypt(const QString& plain) {
  if (m_hooks.encrypt) return m_hooks.encrypt(plain);
  QByteArray in = plain.toUtf8();
  QByteArray out(in.size() + 296, 0);
  int rc = VLN_encrypt(kProfileValueKey, 40, in.constData(), size_t(in.size()) + 1, out.data(), size_t(out.size()));
  if (rc != 0) {
    Message(kMsgEncryptFailed);
    return QString();
  }
  return QString::fromUtf8(out.constData());
}

// A secret typed in plain text is kept in its encoded form as well, which is
// the only form a file ever holds.
void CMainFileFunction::EncodeHeldSecrets() {
  ProfileRecord& r = m_current;
  if (r.encProxyPassword.isEmpty() && !r.proxyPassword.isEmpty()) r.encProxyPassword = Encrypt(r.proxyPassword);
  if (r.authType.contains(QLatin1String("x509"))) return;
  if (r.authType.contains(QLatin1String("token"))) {
    if (r.encPin.isEmpty() && !r.pin.isEmpty()) r.encPin = Encrypt(r.pin);
  } else if (r.authType.contains(QLatin1String("password"))) {
    if (r.encPassword.isEmpty() && !r.password.isEmpty()) r.encPassword = Encrypt(r.password);
  }
}

void CMainFileFunction::ClearSettings() { m_current = ProfileRecord(); }

// ------------------------------------------------------------------ writing

QByteArray CMainFileFunction::Serialize(DocKind kind) {
  EncodeHeldSecrets();
  const ProfileRecord& r = m_current;
  Doc doc(xmlNewDoc(BAD_CAST "1.0"));
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST(kind == DocKind::Gui ? "Velarn" : "profile"));
  xmlDocSetRootElement(doc.get(), root);
  xmlNewProp(root, BAD_CAST "version", BAD_CAST "1.0");
  xmlNode* p = kind == DocKind::Gui ? xmlNewChild(root, nullptr, BAD_CAST "profile", nullptr) : root;

  add_if(p, "host", r.host);
  add_if(p, "port", r.port);
  for (int n = 2; n <= 99 && !r.hostAt(n).isEmpty(); ++n) {
    add_element(p, ("host" + number2(n)).toLatin1().constData(), r.hostAt(n));
    add_if(p, ("port" + number2(n)).toLatin1().constData(), r.portAt(n));
  }
  if (r.changeType == 0) add_element(p, "changeType", QStringLiteral("roundRobin"));
  if (r.changeType == 1) add_element(p, "changeType", QStringLiteral("random"));
  add_if(p, "switch", r.switchName);
  if (r.proxySetting == ProfileRecord::ProxySystem) add_element(p, "proxySetting", "proxyIE");
  if (r.proxySetting == ProfileRecord::ProxyNone) add_element(p, "proxySetting", "proxyNone");
  add_if(p, "proxyHost", r.proxyHost);
  add_if(p, "proxyPort", r.proxyPort);
  add_if(p, "proxyUsername", r.proxyUsername);
  add_if(p, "enc_proxyPassword", r.encProxyPassword);
  add_if(p, "authtype", r.authType);
  if (r.authType.contains(QLatin1String("x509"))) {
    if (!r.certificate.trimmed().isEmpty()) add_element(p, "certificate", r.certificate.trimmed() + '\n');
    if (!r.privateKey.trimmed().isEmpty()) add_element(p, "privatekey", r.privateKey.trimmed() + '\n');
  } else if (r.authType.contains(QLatin1String("token"))) {
    add_if(p, "driver", r.driver);
    add_if(p, "enc_pin", r.encPin);
  } else if (r.authType.contains(QLatin1String("password"))) {
    add_if(p, "username", r.username);
    add_if(p, "enc_password", r.encPassword);
  }
  QString trust;
  for (const QString& c : r.trust) trust += c + '\n';
  add_if(p, "trust", trust);
  add_element(p, "reconnect", r.reconnect ? "1" : "0");
  add_if(p, "ciphers", r.ciphers);
  add_if(p, "keepalive", r.keepalive);
  add_if(p, "timeout", r.timeout);
  if (r.useAddress) {
    add_if(p, "ip", r.ip);
    add_if(p, "subnetmask", r.subnetmask);
    add_if(p, "gateway", r.gateway);
  }

  if (kind == DocKind::Gui) {
    xmlNode* s = xmlNewChild(root, nullptr, BAD_CAST "setting", nullptr);
    add_element(s, "ExecuteConnected", r.settings.executeConnected);
    add_element(s, "ShowConnect", QString::number(r.settings.showConnect));
    if (r.authType.contains(QLatin1String("token")))
      add_element(s, "TokenMoniter", QString::number(r.settings.tokenMonitor));
    add_element(s, "IgnoreDisconnection", QString::number(r.settings.ignoreDisconnection));
  }

  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc.get(), &mem, &size, "UTF-8", 1);
  QByteArray out = mem ? QByteArray(reinterpret_cast<const char*>(mem), size) : QByteArray();
  xmlFree(mem);
  return out;
}

bool CMainFileFunction::WriteDocument(const QString& path, DocKind kind) {
  QByteArray data = Serialize(kind);
  return !data.isEmpty() && write_replacing(path, data);
}

bool CMainFileFunction::WriteProfileFile(const QString& path) {
  if (!EnsureAccessFor(path)) return false;
  return WriteDocument(path, DocKind::PlainProfile);
}

QString CMainFileFunction::BuildConnectProfile() const {
  const ProfileRecord& r = m_current;
  QString t = QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?><profile version=\"1.0\">");
  auto el = [&t](const QString& name, const QString& value) {
    t += '<' + name + '>' + escape5(value) + "</" + name + '>';
  };
  // An empty port element would read as port 0; left out, the service takes
  // its default port.
  auto port = [&](const QString& name, const QString& value) {
    if (!value.isEmpty()) el(name, value);
  };
  if (r.changeType == 0) el("changeType", "roundRobin");
  if (r.changeType == 1) el("changeType", "random");
  el("host", r.host);
  port("port", r.port);
  for (int n = 2; n <= 99 && !r.hostAt(n).isEmpty(); ++n) {
    el("host" + number2(n), r.hostAt(n));
    port("port" + number2(n), r.portAt(n));
  }
  el("switch", r.switchName);
  if (!r.proxyHost.isEmpty()) {
    el("proxyHost", r.proxyHost);
    if (!r.proxyPort.isEmpty()) {
      el("proxyPort", r.proxyPort);
      if (!r.proxyUsername.isEmpty()) {
        el("proxyUsername", r.proxyUsername);
        if (!r.proxyPassword.isEmpty())
          el("proxyPassword", r.proxyPassword);
        else
          el("enc_proxyPassword", r.encProxyPassword);
      }
    }
  }
  el("authtype", r.authType);
  if (r.authType.contains(QLatin1String("x509"))) {
    el("certificate", r.certificate.trimmed() + '\n');
    el("privatekey", r.privateKey.trimmed() + '\n');
  } else if (r.authType.contains(QLatin1String("token"))) {
    el("driver", r.driver);
    if (!r.pin.isEmpty())
      el("pin", r.pin);
    else
      el("enc_pin", r.encPin);
  } else if (r.authType.contains(QLatin1String("password"))) {
    el("username", r.username);
    if (!r.password.isEmpty())
      el("password", r.password);
    else
      el("enc_password", r.encPassword);
  }
  if (!r.trust.isEmpty()) {
    QString trust;
    for (const QString& c : r.trust) trust += c + '\n';
    el("trust", trust);
  }
  el("reconnect", r.reconnect ? "1" : "0");
  if (!r.ciphers.isEmpty()) el("ciphers", r.ciphers);
  if (!r.keepalive.isEmpty()) el("keepalive", r.keepalive);
  if (!r.timeout.isEmpty()) el("timeout", r.timeout);
  t += QLatin1String("</profile>");
  return t;
}

// ------------------------------------------------------------------ loading

namespace {

void read_setting(xmlNode* s, ProfileRecord& r, QString& startup) {
  r.settings.executeConnected = get_text(s, "ExecuteConnected");
  r.settings.showConnect = get_int(s, "ShowConnect");
  r.settings.tokenMonitor = get_int(s, "TokenMoniter");
  r.settings.ignoreDisconnection = get_int(s, "IgnoreDisconnection");
  r.settings.defaultFlag = get_int(s, "Default");
  startup = get_text(s, "StartupProfile");
}

QStringList split_trust(const QString& text) {
  QStringList out;
  QString rest = text.trimmed();
  while (!rest.isEmpty()) {
    int end = rest.indexOf(QLatin1String(kEndCertificate));
    int cut = end < 0 ? int(rest.size()) : end + int(sizeof kEndCertificate) - 1;
    QString one = rest.left(cut).trimmed();
    if (!one.isEmpty()) out.append(one);
    rest = rest.mid(cut).trimmed();
  }
  return out;
}

// Another file's servers or credentials must never survive into this one,
// so the profile part starts empty; the GUI settings and the MAC lists,
// which a plain profile does not carry, stay.
void read_profile(xmlNode* p, ProfileRecord& r, QString& startup) {
  ProfileRecord fresh;
  fresh.settings = r.settings;
  fresh.macAllow = r.macAllow;
  fresh.macDeny = r.macDeny;
  r = fresh;

  get(p, "host", r.host);
  get(p, "port", r.port);
  for (int n = 2; n <= 99; ++n) {
    get(p, ("host" + number2(n)).toLatin1().constData(), r.hostN[size_t(n)]);
    get(p, ("port" + number2(n)).toLatin1().constData(), r.portN[size_t(n)]);
  }
  QString s;
  if (get(p, "changeType", s)) {
    if (s.contains(QLatin1String("roundRobin")))
      r.changeType = 0;
    else if (s.contains(QLatin1String("random")))
      r.changeType = 1;
  }
  get(p, "switch", r.switchName);
  // Written by every save; without reading it back the user's choice of the
  // system proxy or no proxy would turn into a manual one.
  if (get(p, "proxySetting", s)) {
    if (s.contains(QLatin1String("proxyIE")))
      r.proxySetting = ProfileRecord::ProxySystem;
    else if (s.contains(QLatin1String("proxyNone")))
      r.proxySetting = ProfileRecord::ProxyNone;
  }
  get(p, "proxyHost", r.proxyHost);
  if (get(p, "proxyPort", r.proxyPort) && contains_null(r.proxyPort)) r.proxyPort.clear();
  get(p, "proxyUsername", r.proxyUsername);
  get(p, "proxyPassword", r.proxyPassword);
  get(p, "enc_proxyPassword", r.encProxyPassword);
  get(p, "authtype", r.authType);
  if (r.authType.contains(QLatin1String("x509"))) {
    r.authKind = ProfileRecord::AuthCertificate;
    r.certificate = get_text(p, "certificate").trimmed();
    r.privateKey = get_text(p, "privatekey").trimmed();
    r.encPrivateKey = get_text(p, "enc_privatekey").trimmed();
  } else if (r.authType.contains(QLatin1String("token"))) {
    r.authKind = ProfileRecord::AuthToken;
    r.driver = get_text(p, "driver").trimmed();
    r.pin = get_text(p, "pin").trimmed();
    r.encPin = get_text(p, "enc_pin").trimmed();
  } else if (r.authType.contains(QLatin1String("password"))) {
    r.authKind = ProfileRecord::AuthPassword;
    get(p, "username", r.username);
    get(p, "password", r.password);
    get(p, "enc_password", r.encPassword);
  }
  if (get(p, "trust", s)) r.trust = split_trust(s);
  get(p, "reconnect", startup);
  get(p, "ciphers", r.ciphers);
  get(p, "keepalive", r.keepalive);
  get(p, "timeout", r.timeout);
  get(p, "ip", r.ip);
  get(p, "subnetmask", r.subnetmask);
  get(p, "gateway", r.gateway);
  r.useAddress = !r.ip.isEmpty();
}

}  // namespace

bool CMainFileFunction::LoadInto(const QString& path, ProfileRecord& r, QString& startup, bool& saveNow) {
  QByteArray data;
  Doc doc;
  if (read_bytes(path, data)) {
    QByteArray name = QFile::encodeName(path);
    doc.reset(xmlReadMemory(data.constData(), int(data.size()), name.constData(), nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  }
  if (!doc || !doc->version || xmlStrcmp(doc->version, BAD_CAST "1.0") != 0) {
    if (r.port.isEmpty() && m_hooks.catalogText) r.port = m_hooks.catalogText(kTextDefaultPort);
    return false;
  }
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root && xmlStrcmp(root->name, BAD_CAST "profile") == 0) {
    read_profile(root, r, startup);
    return true;
  }
  if (root && xmlStrcmp(root->name, BAD_CAST "Velarn") == 0) {
    if (xmlNode* s = child(root, "setting")) {
      read_setting(s, r, startup);
      saveNow = r.settings.defaultFlag == 1;
    }
    if (xmlNode* p = child(root, "profile")) read_profile(p, r, startup);
    return true;
  }
  // Any other document is not a profile: loading it must not pass for a
  // successful import of an empty one.
  return false;
}

bool CMainFileFunction::LoadProfile(const QString& path) {
  m_editing = m_current;
  QString startup = m_current.reconnect ? QStringLiteral("1") : QString();
  bool saveNow = false;
  if (!LoadInto(path, m_editing, startup, saveNow)) return false;

  QString value;
  if (unsigned id = Validate(m_editing, &value)) {
    Message(id, value);
    return false;
  }
  m_current = m_editing;
  m_current.settings.defaultFlag = 0;
  m_current.reconnect = startup.startsWith('1');
  if (m_current.reconnect) {
    m_current.settings.tokenMonitor = 1;
    m_current.settings.showConnect = 0;
  }
  // A document marked as the default is kept as the user's profile at once;
  // saving before it has been taken in would store the old profile instead.
  if (saveNow) ApplySettings();
  return true;
}

unsigned CMainFileFunction::Validate(ProfileRecord& r, QString* value) {
  auto fail = [value](unsigned id, const QString& v) {
    if (value) *value = v;
    return id;
  };
  const QString* japanese[] = {&r.host,      &r.port,          &r.switchName,    &r.proxyHost,
                               &r.proxyPort, &r.proxyUsername, &r.proxyPassword, &r.encProxyPassword,
                               &r.authType,  &r.certificate,   &r.privateKey,    &r.driver,
                               &r.pin,       &r.username,      &r.password,      &r.encPassword};
  for (const QString* s : japanese)
    if (velarn::cp932::has_kana_or_kanji(*s)) return fail(kMsgCharacters, *s);
  for (int n = 2; n <= 99; ++n) {
    if (velarn::cp932::has_kana_or_kanji(r.hostAt(n))) return fail(kMsgCharacters, r.hostAt(n));
    if (velarn::cp932::has_kana_or_kanji(r.portAt(n))) return fail(kMsgCharacters, r.portAt(n));
  }

  for (int n = 1; n <= 99; ++n)
    if (r.hostAt(n).size() > 125) return fail(kMsgTooLong, r.hostAt(n));
  for (const QString* s : {&r.proxyHost, &r.proxyUsername, &r.proxyPassword})
    if (s->size() > 125) return fail(kMsgTooLong, *s);
  if (r.switchName.size() > 16) return fail(kMsgTooLong, r.switchName);
  if (r.username.size() > 16) return fail(kMsgTooLong, r.username);
  if (r.password.size() > 12) return fail(kMsgTooLong, r.password);

  QString* ports[101];
  int count = 0;
  for (int n = 1; n <= 99; ++n) ports[count++] = &r.portAt(n);
  ports[count++] = &r.proxyPort;
  for (int i = 0; i < count; ++i) {
    QString& p = *ports[i];
    if (contains_null(p)) {
      p = QStringLiteral("0");
    } else if (!all_digits(p)) {
      QString bad = p;
      p = QStringLiteral("0");
      return fail(kMsgPortDigits, bad);
    }
  }
  for (int i = 0; i < count; ++i)
    if (above_65535(*ports[i])) return fail(kMsgPortRange, *ports[i]);

  static const char* const types[] = {"password", "x509", "token", "(null)"};
  bool known = r.authType.isEmpty();
  for (const char* t : types) known = known || r.authType.contains(QLatin1String(t));
  if (!known) return fail(kMsgCharacters, r.authType);

  for (const QString& c : r.trust)
    if (velarn::cp932::has_kana_or_kanji(c)) return fail(kMsgCharacters, c);
  for (const QString& c : r.trust)
    if (!readable_certificate(c)) return fail(kMsgCertificate, c);

  for (const QStringList* list : {&r.macAllow, &r.macDeny})
    for (const QString& mac : *list)
      if (!good_mac(mac)) return fail(kMsgCharacters, mac);

  if (!r.certificate.isEmpty() && !key_matches(r.certificate, r.privateKey)) return fail(kMsgKeyMismatch, QString());
  return 0;
}

// ------------------------------------------------------------------ saving

bool CMainFileFunction::ApplySettings() {
  if (!m_current.reconnect) {
    if (EnsureAccess() && !WriteStartupEntry(QString())) Message(kMsgWriteFailed, m_paths.settingsFile);
  } else if (!StartupProfileStep()) {
    return false;
  }
  if (!EnsureAccess()) return false;
  if (!WriteDocument(m_paths.currentProfile, DocKind::Gui)) {
    Message(kMsgWriteFailed, m_paths.currentProfile);
    return false;
  }
  return true;
}

bool CMainFileFunction::StartupProfileStep() {
  ProfileRecord& r = m_current;
  // The checks below are about what the start-up file will hold, and a
  // secret typed just now is held encoded once it is written.
  EncodeHeldSecrets();
  auto no_startup = [this] {
    if (!EnsureAccess()) return false;
    if (WriteStartupEntry(QString())) return true;
    Message(kMsgWriteFailed, m_paths.settingsFile);
    return false;
  };
  if (r.authType.contains(QLatin1String("token"))) {
    if (r.encPin.isEmpty() || r.host.isEmpty() || r.port.isEmpty() || r.switchName.isEmpty()) return no_startup();
  } else if (r.authType.contains(QLatin1String("password")) && (r.username.isEmpty() || r.encPassword.isEmpty())) {
    Message(kMsgNoUnattended);
    r.reconnect = false;
    // The service must not keep starting a profile the user no longer runs
    // at boot, nor one without credentials.
    return no_startup();
  }
  if (!EnsureAccess()) return false;
  // The file first: kevad.ini must never name a start-up profile that is
  // missing or stale.
  if (!WriteDocument(m_paths.startupProfile, DocKind::PlainProfile)) {
    Message(kMsgWriteFailed, m_paths.startupProfile);
    return false;
  }
  if (!WriteStartupEntry(m_paths.startupProfile)) {
    Message(kMsgWriteFailed, m_paths.settingsFile);
    return false;
  }
  return true;
}

// ------------------------------------------------------------------ kevad.ini

bool CMainFileFunction::WriteStartupEntry(const QString& profilePath) {
  IniLines ini;
  if (!read_ini(m_paths.settingsFile, ini)) return false;
  QList<QByteArray> sections = ini.sections();
  const QByteArray entry = "StartupProfile = " + profilePath.toUtf8();

  int header = -1, startup = -1;
  QList<QByteArray> out;
  for (qsizetype i = 0; i < ini.lines.size(); ++i) {
    const QByteArray& line = ini.lines[i];
    if (header < 0 && is_client_header(line)) {
      header = int(out.size());
      out.append("[client]");
      continue;
    }
    // One start-up entry in [client]: a second one would leave it to chance
    // which profile the service starts. Entries of other sections are not
    // the service's and stay.
    if (sections[i] == "client" && is_startup_line(line, nullptr)) {
      if (startup < 0) {
        startup = int(out.size());
        out.append(entry);
      }
      continue;
    }
    out.append(line);
  }
  if (header < 0) {
    out.append("[client]");
    out.append(entry);
  } else if (startup < 0) {
    // Right under the header: appended at the end it could land in another
    // section, where the service would never look for it.
    out.insert(header + 1, entry);
  }

  QByteArray data;
  for (const QByteArray& line : out)
    if (!line.isEmpty()) data += line + '\n';
  return write_replacing(m_paths.settingsFile, data);
}

bool CMainFileFunction::ReadStartupProfile(QString& path) const {
  path.clear();
  IniLines ini;
  if (!read_ini(m_paths.settingsFile, ini)) return false;
  QList<QByteArray> sections = ini.sections();
  for (qsizetype i = 0; i < ini.lines.size(); ++i) {
    QByteArray value;
    if (sections[i] == "client" && is_startup_line(ini.lines[i], &value)) {
      path = QString::fromUtf8(value);
      break;
    }
  }
  return true;
}

// ------------------------------------------------------------------ proxy

bool CMainFileFunction::ReadSystemProxy() {
  // A VPN tunnel is a CONNECT through the proxy, which is what https_proxy
  // names; http_proxy is the usual single setting for both.
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"}) {
    QString host, port;
    if (parse_proxy_url(qEnvironmentVariable(name), host, port)) {
      m_current.proxyHost = host;
      m_current.proxyPort = port;
      return true;
    }
  }
  return false;
}

bool CMainFileFunction::ProxySetup() {
  LoadProfile(m_paths.currentProfile);
  ProfileRecord& r = m_current;
  if (r.proxyHost.isEmpty()) return true;
  if (contains_null(r.proxyHost) || contains_null(r.proxyPassword) || contains_null(r.encProxyPassword)) {
    r.proxyHost.clear();
    r.proxyPort.clear();
    ReadSystemProxy();
  }
  if (contains_null(r.proxyUsername)) r.proxyUsername = current_user();

  ProxyDialogData d;
  d.host = r.proxyHost;
  d.port = r.proxyPort;
  if (!r.proxyUsername.isEmpty()) {
    d.username = r.proxyUsername;
    d.password = r.proxyPassword.isEmpty() ? r.encProxyPassword : r.proxyPassword;
  }
  if (m_hooks.proxyDialog && m_hooks.proxyDialog(d)) {
    r.proxyHost = d.host;
    r.proxyPort = d.port;
    r.proxyUsername = d.username;
    if (d.passwordTyped) {
      r.proxyPassword = d.password;
      r.encProxyPassword.clear();
    }
    if (r.proxyUsername.isEmpty()) {
      r.proxyPassword.clear();
      r.encProxyPassword.clear();
    }
  } else {
    LoadProfile(m_paths.currentProfile);
    if (contains_null(r.proxyHost)) r.proxyHost.clear();
    if (contains_null(r.proxyUsername)) r.proxyUsername.clear();
    if (contains_null(r.encProxyPassword)) r.encProxyPassword.clear();
  }
  return ApplySettings();
}

// ------------------------------------------------------------------ installer

bool CMainFileFunction::RenameCommand() {
  if (!EnsureAccess()) return false;
  Migrate();
  FirstRun();
  return true;
}

void CMainFileFunction::FirstRun() {
  if (!QFileInfo::exists(m_paths.currentProfile)) {
    ClearSettings();
    QString migration = m_paths.currentProfile + ".inst";
    bool loaded = LoadProfile(migration);
    ApplySettings();
    if (loaded) QFile::remove(migration);
  }
  velarn::create_new_file(QFile::encodeName(QDir(m_paths.dataFolder).filePath("session.log")).toStdString());
}

void CMainFileFunction::Migrate() {
  QDir program(m_paths.programFolder), data(m_paths.dataFolder);
  if (program.exists(QStringLiteral("Velarn Travix.exe"))) {
    for (const char* name : {"Velarn Travix.exe", "Quillet.dll", "Quillet.ini", "QuilletID.txt", "kevad.ini",
                             "startup.vln", "libxml2.dll", "msvcr71.dll", "MFC71.dll", "ssleay32.dll", "libeay32.dll"})
      program.remove(QString::fromLatin1(name));
  }

  const QString migration = m_paths.currentProfile + ".inst";
  // The start-up profile kevad.ini names must outlive the clean-up, or the
  // service's start-up session would be gone after a reinstall.
  const QString keep = QFileInfo(m_paths.startupProfile).absoluteFilePath();
  auto remove_vln = [&keep](const QDir& dir) {
    for (const QFileInfo& f : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System)) {
      if (has_vln_suffix(f.fileName(), Qt::CaseInsensitive) && f.absoluteFilePath() != keep)
        QFile::remove(f.absoluteFilePath());
    }
  };

  QString old = program.filePath(QFileInfo(m_paths.currentProfile).fileName());
  if (QFileInfo::exists(old)) {
    bool loaded = LoadProfile(old);
    make_writable(old);
    QFile::remove(old);
    if (loaded && EnsureAccess()) WriteDocument(migration, DocKind::Gui);
  } else {
    for (const QFileInfo& f : data.entryInfoList(QDir::Files, QDir::Name)) {
      if (!has_vln_suffix(f.fileName(), Qt::CaseSensitive)) continue;
      if (!QFileInfo::exists(migration)) QFile::copy(f.absoluteFilePath(), migration);
      make_writable(f.absoluteFilePath());
      make_writable(migration);
    }
  }
  remove_vln(program);
  remove_vln(data);
}

bool CMainFileFunction::DeleteDataFolder() {
  QDir data(m_paths.dataFolder);
  if (!data.exists()) return true;
  bool ok = true;
  // Links are removed themselves, never what they point at.
  for (const QFileInfo& f : data.entryInfoList(QDir::Files | QDir::Hidden | QDir::System))
    ok = QFile::remove(f.absoluteFilePath()) && ok;
  return QDir().rmdir(data.absolutePath()) && ok;
}
