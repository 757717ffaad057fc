"""Dependency expressions: readable postfix text to the dispatcher's opcode stream and back.

Text is a list of tokens in postfix order, for example `PUSH gIpmiTransportProtocolGuid END`
or `BEFORE cbd2e4d5-7068-4ff5-b462-9822b4ad8d60`. GUIDs are 8-4-4-4-12 text or a g...Guid name
from the project's GUID headers. END is appended when the text leaves it out.
"""
from . import ImageError, shown
from . import guids

BEFORE, AFTER, PUSH, AND, OR, NOT, TRUE, FALSE, END, SOR = range(10)
NAMES = {BEFORE: "BEFORE", AFTER: "AFTER", PUSH: "PUSH", AND: "AND", OR: "OR", NOT: "NOT",
         TRUE: "TRUE", FALSE: "FALSE", END: "END", SOR: "SOR"}
CODES = {v: k for k, v in NAMES.items()}
WITH_GUID = (BEFORE, AFTER, PUSH)


def _resolve(token, names):
    if guids.GUID_TEXT.match(token):
        return guids.to_bytes(token)
    if names is not None and token in names:
        return guids.to_bytes(names[token])
    if token.startswith("g") and token.endswith("Guid"):
        raise ImageError(f"depex: unknown GUID name {shown(token)}: expected a name from the "
                         f"project's GUID headers")
    raise ImageError(f"depex: {shown(token)}: expected a GUID (8-4-4-4-12) or a g...Guid name")


def _check(ops, peim):
    """Refuses a stream the dispatcher would reject; ops is a list of (opcode, guid bytes)."""
    codes = [op for op, _ in ops]
    if not codes or codes[-1] != END:
        raise ImageError("depex: the expression does not end with END")
    if END in codes[:-1]:
        raise ImageError("depex: END before the end of the expression")
    for op in (BEFORE, AFTER, SOR):
        if op in codes and peim:
            raise ImageError(f"depex: {NAMES[op]} has no meaning in a PEIM's dependency expression")
    for op in (BEFORE, AFTER):
        if op in codes and codes != [op, END]:
            raise ImageError(f"depex: {NAMES[op]} must stand alone: '{NAMES[op]} <guid> END'")
    body = codes[:-1]
    if SOR in body:
        if body.index(SOR) != 0 or body.count(SOR) != 1:
            raise ImageError("depex: SOR may only be the first opcode")
        body = body[1:]
        if not body:
            raise ImageError("depex: SOR needs an expression after it")
    if body in ([BEFORE], [AFTER]):
        return
    depth = 0
    for op in body:
        if op in (PUSH, TRUE, FALSE):
            depth += 1
        elif op in (AND, OR):
            if depth < 2:
                raise ImageError(f"depex: {NAMES[op]} needs two values on the stack")
            depth -= 1
        elif op == NOT:
            if depth < 1:
                raise ImageError("depex: NOT needs a value on the stack")
    if depth != 1:
        raise ImageError(f"depex: the expression leaves {depth} values on the stack, not one")


def encode(text, names=None, peim=False):
    """Text to opcode bytes; names maps g...Guid names to GUID text."""
    tokens = text.replace(",", " ").split()
    if not tokens:
        raise ImageError("depex: empty expression (write TRUE for none)")
    ops = []
    i = 0
    while i < len(tokens):
        word = tokens[i].upper()
        if word not in CODES:
            raise ImageError(f"depex: unknown token {shown(tokens[i])}: expected one of "
                             f"{' '.join(CODES)}")
        op = CODES[word]
        guid = None
        if op in WITH_GUID:
            if i + 1 >= len(tokens):
                raise ImageError(f"depex: {word} needs a GUID after it")
            i += 1
            guid = _resolve(tokens[i], names)
        ops.append((op, guid))
        i += 1
    if ops[-1][0] != END:
        ops.append((END, None))
    _check(ops, peim)
    return b"".join(bytes([op]) + (guid or b"") for op, guid in ops)


def decode_ops(data):
    ops = []
    i = 0
    while i < len(data):
        op = data[i]
        if op not in NAMES:
            raise ImageError(f"depex: unknown opcode 0x{op:02X} at offset {i}")
        i += 1
        guid = None
        if op in WITH_GUID:
            if i + 16 > len(data):
                raise ImageError(f"depex: {NAMES[op]} at offset {i - 1} cut short")
            guid = data[i:i + 16]
            i += 16
        ops.append((op, guid))
        if op == END:
            break
    return ops, data[i:]


def check_stream(data, peim):
    """Refuses an opcode stream the dispatcher would reject: an unknown opcode, a cut GUID,
    no END, bytes after END, or an expression that does not evaluate to one value."""
    ops, rest = decode_ops(bytes(data))
    if rest:
        raise ImageError(f"depex: {len(rest)} bytes after END at offset {len(data) - len(rest) - 1}")
    _check(ops, peim)
    return ops


def decode(data, names_by_guid=None):
    """Opcode bytes to text; GUIDs with a known name are followed by it in parentheses."""
    ops, _ = decode_ops(bytes(data))
    words = []
    for op, guid in ops:
        words.append(NAMES[op])
        if guid is not None:
            text = guids.to_text(guid)
            name = (names_by_guid or {}).get(text)
            words.append(f"{text} ({name})" if name else text)
    return " ".join(words)
