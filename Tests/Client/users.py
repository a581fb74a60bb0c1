"""Logins and the user-management service (service group 12).

Credentials travel in credential type 1 ("legacy"): a password is scrambled
byte by byte, byte i of the scrambled text being
((p[i mod 4] + k[i mod 32]) mod 256) XOR plain[i], where k is the 32-byte
scrambling key below and p the pattern {challenge & 0xFF, 0, 0, 0}: only the
lowest byte of the 32-bit challenge is mixed in. Scrambling twice gives the
plain text back. The plain text carries its terminating NUL, and must end
within 60 bytes.

LEGACY_KEY is a constant of the protocol that every client knows; it is no
secret, and type 1 protects a password from nobody who reads the traffic.

Credential request tags: 34 (u32 credential type), 37 (u32 step: 1 asks for
a challenge, 2 or absent means the credentials follow), 35 (u32 scramble
challenge the client chose, used when it asked for none), parent 129 with 16
(user name), 17 (password) and 18 (new password).

A challenge request is answered with tags 35 (challenge for the password)
and 41 (challenge for the new password) inside the access-denied answer
carrying result 10.

The access-denied answer: for a client of credential type 1, 34 (u32 1) and
35 (u32 fresh challenge); then parent 130 holding 32 (u16 result) and parent
131 holding 3 (object path) and 8 (u32 requested rights). A session created
by the login service itself uses these short numbers; a session of service
10 uses the long ones (0xFF22, 0xFF23, 0xFF82, 0xFF83)."""

from . import services, tags

GROUP_USERMGMT = 12
UM_READ = 1
UM_ADD_USER = 9

LEGACY_KEY = b"Valdrin legacy login scramble 32"
CRED_LEGACY = 1
CRED_MAX = 60

# Results of logins and rights checks.
ERR_OK = 0
ERR_CHALLENGE = 10
ERR_NO_ACCESS_RIGHTS = 25
ERR_OPERATION_DENIED = 39
ERR_USER_BLOCKED = 61
ERR_CHANGE_PASSWORD = 63
ERR_USERMGMT_SETUP = 70
ERR_NO_USER_DATABASE = 71

# User property mask of service 9: all bits set but 0x80; bit 0x1000 clear
# asks for a password change at the next login.
PROPERTY_DEFAULT = 0xFFFFFF7F

SHORT_TAGS = {"type": 34, "challenge": 35, "result": 130, "object": 131}
LONG_TAGS = {"type": 0xFF22, "challenge": 0xFF23, "result": 0xFF82, "object": 0xFF83}


def scramble(plain, challenge):
    """The scrambled (or, applied again, the plain) bytes."""
    pattern = (challenge & 0xFF, 0, 0, 0)
    return bytes(((pattern[i % 4] + LEGACY_KEY[i % 32]) & 0xFF) ^ b for i, b in enumerate(plain))


def _credentials(name=None, password=None, new_password=None, challenge=0, second_challenge=0):
    children = b""
    if name is not None:
        children += tags.text(16, name)
    if password is not None:
        children += tags.data_tag(17, scramble(password.encode() + b"\0", challenge))
    if new_password is not None:
        children += tags.data_tag(18, scramble(new_password.encode() + b"\0", second_challenge))
    return tags.parent_tag(129, children)


def login(session, name, password, challenge=None):
    """A device login with type-1 credentials; with a challenge (from a
    challenge request or an access-denied answer) its tag 35 goes along too
    and scrambles the password."""
    content = tags.u32(34, CRED_LEGACY)
    if challenge is not None:
        content += tags.u32(35, challenge)
    content += _credentials(name, password, challenge=challenge or 0)
    return tags.service(services.GROUP_DEVICE, services.DEV_LOGIN, content, session)


def challenge_request(session):
    """Step 1 of a login: asks the runtime for a challenge."""
    return tags.service(services.GROUP_DEVICE, services.DEV_LOGIN, tags.u32(34, CRED_LEGACY) + tags.u32(37, 1),
                        session)


def add_user(session, name, password, properties=PROPERTY_DEFAULT):
    """Service 9: tag 4 the property mask, 16 the name, 34 the type and the
    new user's password as new password (tag 18), scrambled with the second
    challenge 0 (no challenge was asked for)."""
    content = tags.u32(4, properties) + tags.text(16, name) + tags.u32(34, CRED_LEGACY)
    content += _credentials(new_password=password)
    return tags.service(GROUP_USERMGMT, UM_ADD_USER, content, session)


def read_user_management(session):
    return tags.service(GROUP_USERMGMT, UM_READ, b"", session)


def users_and_groups(reply):
    """({user: property mask}, {group: [members]}) of a service-1 reply."""
    users, groups = {}, {}
    for t in reply.tags:
        if t.children is None or t.id not in (129, 130):
            continue
        name = services.find(t.children, 3).content.split(b"\0", 1)[0].decode()
        if t.id == 129:
            users[name] = services.tag_u32(services.find(t.children, 4))
        else:
            groups[name] = [m.content.split(b"\0", 1)[0].decode() for m in t.children if m.id == 7]
    return users, groups


def login_result(reply):
    """The result of a login reply: tag 32 inside 0x82/0xFF82 (a login), or
    inside 130/0xFF82 of the access-denied answer; None without either."""
    for t in reply.tags:
        if t.id in (0x82, 0xFF82, 130) and t.children:
            result = services.find(t.children, 32)
            if result is not None:
                return services.tag_u16(result)
    return None


def access_denied(reply):
    """(result, object path, rights, challenge or None) of an access-denied
    answer in either tag numbering; None when the reply holds none."""
    for numbers in (SHORT_TAGS, LONG_TAGS):
        result = services.find(reply.tags, numbers["result"])
        obj = services.find(reply.tags, numbers["object"])
        if result is None or obj is None or result.children is None or obj.children is None:
            continue
        if services.find(obj.children, 3) is None:
            continue
        challenge = services.find(reply.tags, numbers["challenge"])
        return (services.tag_u16(services.find(result.children, 32)),
                services.find(obj.children, 3).content.split(b"\0", 1)[0].decode(),
                services.tag_u32(services.find(obj.children, 8)),
                services.tag_u32(challenge) if challenge is not None else None)
    return None


def result_tag(reply):
    """The service result in tag 0xFF7F (services 9 to 17), None without."""
    return services.error(reply)


def session_for(ch, name, password, client_name="test client", timeout_ms=None):
    """A session with client information, logged in as name; (session id,
    login result). The login result 0 or 63 means logged in."""
    reply = tags.Reply(ch.request(services.session_with_client_info(1, name=client_name, timeout_ms=timeout_ms)))
    session = services.new_session_id(reply)
    if session is None:
        raise ValueError(f"no session: {reply.tags}")
    return session, login_result(tags.Reply(ch.request(login(session, name, password))))


def create_first_user(ch, name, password):
    """On a runtime without users: a session logged in without a name (which
    may only set up the user management), service 9 for the first user;
    the result of service 9 (0 when the user is the new administrator), or
    the refusal of that login (25 once users exist)."""
    reply = tags.Reply(ch.request(services.session_with_client_info(1, name="setup")))
    session = services.new_session_id(reply)
    if session is None:
        raise ValueError(f"no session: {reply.tags}")
    answer = tags.Reply(ch.request(login(session, "", "")))
    if login_result(answer) not in (ERR_OK, ERR_USERMGMT_SETUP):
        return login_result(answer)
    added = tags.Reply(ch.request(add_user(session, name, password)))
    ch.request(services.logout(session))
    return result_tag(added)

