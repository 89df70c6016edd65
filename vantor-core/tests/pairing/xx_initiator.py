#!/usr/bin/env python3
"""An independent joiner for the pairing handshake: Noise_XX_25519_ChaChaPoly_BLAKE2s
written from the Noise specification on python3-cryptography primitives. It connects to
127.0.0.1:<port>, sends the pairing selector, runs XX as initiator with the nonce payload
in message 3, and prints what it saw as JSON on one line."""
import hashlib, hmac, json, os, socket, struct, sys
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305
from cryptography.hazmat.primitives import serialization

RAW = dict(encoding=serialization.Encoding.Raw, format=serialization.PublicFormat.Raw)
PROLOGUE = b"VANTOR\x00\x01\x01"  # product, 0, major 1, pattern XX

def blake2s(data): return hashlib.blake2s(data).digest()
def hmac_b2s(key, data): return hmac.new(key, data, hashlib.blake2s).digest()
def hkdf(ck, ikm):
    t = hmac_b2s(ck, ikm)
    o1 = hmac_b2s(t, b"\x01")
    return o1, hmac_b2s(t, o1 + b"\x02")

class Sym:
    def __init__(self):
        name = b"Noise_XX_25519_ChaChaPoly_BLAKE2s"
        self.h = name.ljust(32, b"\x00") if len(name) <= 32 else blake2s(name)
        self.ck, self.k, self.n = self.h, None, 0
    def mix_hash(self, d): self.h = blake2s(self.h + d)
    def mix_key(self, ikm):
        self.ck, self.k = hkdf(self.ck, ikm)
        self.n = 0
    def nonce(self):
        n = b"\x00" * 4 + struct.pack("<Q", self.n)
        self.n += 1
        return n
    def encrypt_and_hash(self, pt):
        ct = pt if self.k is None else ChaCha20Poly1305(self.k).encrypt(self.nonce(), pt, self.h)
        self.mix_hash(ct)
        return ct
    def decrypt_and_hash(self, ct):
        pt = ct if self.k is None else ChaCha20Poly1305(self.k).decrypt(self.nonce(), ct, self.h)
        self.mix_hash(ct)
        return pt

def dh(priv, pub_bytes): return priv.exchange(X25519PublicKey.from_public_bytes(pub_bytes))
def pub(priv): return priv.public_key().public_bytes(**RAW)

def read_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk: raise EOFError("early eof")
        out += chunk
    return out
def write_frame(s, m): s.sendall(struct.pack(">H", len(m)) + m)
def read_frame(s): return read_exact(s, struct.unpack(">H", read_exact(s, 2))[0])

def key_payload(v): return b"\xa1\x01\x58\x20" + v
def parse_key_payload(p):
    if len(p) != 36 or p[:4] != b"\xa1\x01\x58\x20": raise ValueError("not a key payload")
    return p[4:]

def main():
    port = int(sys.argv[1])
    s_priv = X25519PrivateKey.from_private_bytes(bytes([0x5a]) * 32)
    e_priv = X25519PrivateKey.generate()
    sym = Sym()
    sym.mix_hash(PROLOGUE)
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(b"\x01")
    # -> e
    e_pub = pub(e_priv)
    sym.mix_hash(e_pub)
    write_frame(sock, e_pub + sym.encrypt_and_hash(b""))
    # <- e, ee, s, es
    m2 = read_frame(sock)
    re = m2[:32]
    sym.mix_hash(re)
    sym.mix_key(dh(e_priv, re))
    rs = sym.decrypt_and_hash(m2[32:80])
    sym.mix_key(dh(e_priv, rs))
    commitment = parse_key_payload(sym.decrypt_and_hash(m2[80:]))
    # -> s, se
    nonce = os.urandom(32)
    m3 = sym.encrypt_and_hash(pub(s_priv))
    sym.mix_key(dh(s_priv, re))
    m3 += sym.encrypt_and_hash(key_payload(nonce))
    write_frame(sock, m3)
    print(json.dumps({"h": sym.h.hex(), "static": pub(s_priv).hex(), "remote_static": rs.hex(),
                      "nonce": nonce.hex(), "commitment": commitment.hex()}))
    sock.close()

if __name__ == "__main__":
    main()
