#!/usr/bin/env python3
"""Writes a small whisper.cpp ggml model with random weights whose output is
chosen in advance, for testing the tool against the real engine.

The file has exactly the layout whisper.cpp's loader reads: the magic, the
hyper-parameters, the mel filters, the vocabulary and every tensor by name.
Random weights alone make the decoder repeat one token, so a few are shaped:
every decoder block is zeroed (its residual branches add nothing), the chosen
tokens' embedding rows point along axes of their own, and the decoder's
positional embedding at each step points at the token wanted next. The
decoder then writes the same segments for any audio, whatever bytes their
tokens hold: control characters, quotes, a character split between two
segments. The encoder keeps its random weights (its size sets the work).

The vocabulary is a multilingual model's, or an English-only one's (one
token fewer in the header; the special tokens one lower, and no language or
task token in the decoder's prompt).

Usage: make_model.py OUTPUT SCRIPT [SIZE [VOCABULARY]]
  SCRIPT: normal | split | split3 | control    SIZE: tiny (default) | bench
  VOCABULARY: multilingual (default) | english
"""
import struct
import sys

import numpy as np

N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
N_MELS = 80

# n_vocab in the header, byte-level tokens written in the file, the end of
# text, <|0.00|> (each timestamp step is 0.02 s), and the decoder's prompt:
# <|startoftranscript|> <|lang|> <|transcribe|>, or <|startoftranscript|> alone.
VOCABULARIES = {
    "multilingual": dict(n_vocab=51865, base_tokens=50257, eot=50257, beg=50364, prompt=3),
    "english": dict(n_vocab=51864, base_tokens=50256, eot=50256, beg=50363, prompt=1),
}

SIZES = {  # state, heads, encoder layers, decoder layers
    "tiny": (64, 2, 1, 1),
    "bench": (384, 6, 4, 1),
}

# Segments: (start seconds, text tokens). The last segment ends at 29 s, which
# also ends decoding of any audio up to 30 s; every start must lie more than a
# second before the audio's end.
SCRIPTS = {
    "normal": [
        (0.0, [b" Hello", b" there", b"."]),
        (0.4, [b" Say", b" \"", b"cheese", b"\"", b" now"]),
        (0.8, [b" Fine", b",", b" thanks"]),
    ],
    # 好 (E5 A5 BD) split after its first byte, 😀 (F0 9F 98 80) after three.
    "split": [
        (0.0, [b" \xe4\xbd\xa0", b"\xe5"]),
        (0.4, [b"\xa5\xbd", b" \xf0\x9f\x98"]),
        (0.8, [b"\x80", b" ok"]),
    ],
    # 中 (E4 B8 AD) over three segments, 😀 (F0 9F 98 80) over four, a byte each.
    "split3": [
        (0.0, [b" \xe4"]),
        (0.4, [b"\xb8"]),
        (0.8, [b"\xad", b" \xf0"]),
        (1.2, [b"\x9f"]),
        (1.6, [b"\x98"]),
        (2.0, [b"\x80", b" ok"]),
    ],
    "control": [
        (0.0, [b" tab", b"\t", b"bed"]),
        (0.4, [b" line", b"\r\n", b"break", b"\\"]),
        (0.8, [b"\x01", b" bell"]),
    ],
}


def timestamp(vocabulary, seconds):
    return vocabulary["beg"] + int(round(seconds / 0.02))


def decoded_tokens(script, vocabulary):
    """The tokens the decoder must write, and each custom token's bytes."""
    texts = []
    for _, tokens in script:
        for t in tokens:
            if t not in texts:
                texts.append(t)
    text_id = {t: 1000 + i for i, t in enumerate(texts)}
    sequence = []
    for i, (start, tokens) in enumerate(script):
        end = script[i + 1][0] if i + 1 < len(script) else 29.0
        sequence.append(timestamp(vocabulary, start))
        sequence.extend(text_id[t] for t in tokens)
        sequence.append(timestamp(vocabulary, end))
    sequence.append(vocabulary["eot"])
    if len(sequence) > 32:
        raise SystemExit("script too long: the engine retries sequences over 32 tokens")
    return sequence, {i: t for t, i in text_id.items()}


def tensor(out, name, array, f16):
    array = np.ascontiguousarray(array, dtype=np.float16 if f16 else np.float32)
    dims = list(reversed(array.shape))  # ggml lists the innermost dimension first
    encoded = name.encode()
    out.write(struct.pack("<iii", len(dims), len(encoded), 1 if f16 else 0))
    out.write(struct.pack("<%di" % len(dims), *dims))
    out.write(encoded)
    out.write(array.tobytes())


def main():
    if (len(sys.argv) not in (3, 4, 5) or sys.argv[2] not in SCRIPTS or
            sys.argv[3:4] and sys.argv[3] not in SIZES or
            sys.argv[4:5] and sys.argv[4] not in VOCABULARIES):
        raise SystemExit(__doc__)
    output, script = sys.argv[1], SCRIPTS[sys.argv[2]]
    state, heads, enc_layers, dec_layers = SIZES[sys.argv[3] if len(sys.argv) > 3 else "tiny"]
    vocabulary = VOCABULARIES[sys.argv[4] if len(sys.argv) > 4 else "multilingual"]
    n_vocab = vocabulary["n_vocab"]
    rng = np.random.default_rng(19)
    sequence, custom = decoded_tokens(script, vocabulary)

    def rand(*shape, scale=0.02):
        return rng.normal(0.0, scale, size=shape)

    with open(output, "wb") as out:
        out.write(struct.pack("<I", 0x67676D6C))  # "ggml"
        out.write(struct.pack("<11i", n_vocab, N_AUDIO_CTX, state, heads, enc_layers,
                              N_TEXT_CTX, state, heads, dec_layers, N_MELS, 1))  # ftype f16
        out.write(struct.pack("<ii", N_MELS, 201))
        out.write(rng.uniform(0.0, 0.01, size=(N_MELS, 201)).astype(np.float32).tobytes())
        out.write(struct.pack("<i", vocabulary["base_tokens"]))
        # The engine looks up a few tokens by their text ("suppress blank").
        known = {220: b" ", 532: b" -", 705: b" '"}
        for i in range(vocabulary["base_tokens"]):
            word = custom.get(i, known.get(i, b"<%d>" % i))
            out.write(struct.pack("<I", len(word)))
            out.write(word)

        s = state
        tensor(out, "encoder.positional_embedding", rand(N_AUDIO_CTX, s), False)
        tensor(out, "encoder.conv1.weight", rand(s, N_MELS, 3), True)
        tensor(out, "encoder.conv1.bias", rand(s, 1), False)
        tensor(out, "encoder.conv2.weight", rand(s, s, 3), True)
        tensor(out, "encoder.conv2.bias", rand(s, 1), False)
        tensor(out, "encoder.ln_post.weight", np.ones(s), False)
        tensor(out, "encoder.ln_post.bias", np.zeros(s), False)
        for i in range(enc_layers):
            p = "encoder.blocks.%d." % i
            for name, shape in (("mlp_ln.weight", None), ("mlp_ln.bias", None),
                                ("mlp.0.weight", (4 * s, s)), ("mlp.0.bias", (4 * s,)),
                                ("mlp.2.weight", (s, 4 * s)), ("mlp.2.bias", (s,)),
                                ("attn_ln.weight", None), ("attn_ln.bias", None),
                                ("attn.query.weight", (s, s)), ("attn.query.bias", (s,)),
                                ("attn.key.weight", (s, s)),
                                ("attn.value.weight", (s, s)), ("attn.value.bias", (s,)),
                                ("attn.out.weight", (s, s)), ("attn.out.bias", (s,))):
                if shape is None:
                    value = np.ones(s) if name.endswith("weight") else np.zeros(s)
                    tensor(out, p + name, value, False)
                else:
                    tensor(out, p + name, rand(*shape), len(shape) == 2)

        # Each decoded token gets an axis; its embedding row lies along it, and
        # the positional row of the step before points along it far harder, so
        # the final layer norm and the tied output projection pick it.
        axes = {}
        for token in sequence:
            axes.setdefault(token, len(axes))
        if len(axes) > s:
            raise SystemExit("too many distinct tokens for the model's width")
        embedding = rand(n_vocab, s, scale=0.01)
        for token, axis in axes.items():
            embedding[token] = 0.0
            embedding[token, axis] = 10.0
        positions = np.zeros((N_TEXT_CTX, s))
        for step, token in enumerate(sequence):
            positions[vocabulary["prompt"] - 1 + step, axes[token]] = 100.0
        tensor(out, "decoder.positional_embedding", positions, False)
        tensor(out, "decoder.token_embedding.weight", embedding, True)
        tensor(out, "decoder.ln.weight", np.ones(s), False)
        tensor(out, "decoder.ln.bias", np.zeros(s), False)
        for i in range(dec_layers):
            p = "decoder.blocks.%d." % i
            for name in ("mlp_ln", "attn_ln", "cross_attn_ln"):
                tensor(out, p + name + ".weight", np.ones(s), False)
                tensor(out, p + name + ".bias", np.zeros(s), False)
            tensor(out, p + "mlp.0.weight", np.zeros((4 * s, s)), True)
            tensor(out, p + "mlp.0.bias", np.zeros(4 * s), False)
            tensor(out, p + "mlp.2.weight", np.zeros((s, 4 * s)), True)
            tensor(out, p + "mlp.2.bias", np.zeros(s), False)
            for attn in ("attn", "cross_attn"):
                for part, bias in (("query", True), ("key", False), ("value", True), ("out", True)):
                    tensor(out, p + "%s.%s.weight" % (attn, part), np.zeros((s, s)), True)
                    if bias:
                        tensor(out, p + "%s.%s.bias" % (attn, part), np.zeros(s), False)


if __name__ == "__main__":
    main()
