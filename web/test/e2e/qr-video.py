#!/usr/bin/python3
"""Turns a PNG (the pairing QR code from qrencode) into a Y4M video for Chromium's
fake camera: the picture centred on a white 640x480 frame, grey scale, repeated.

    qr-video.py IN.png OUT.y4m

Chromium loops the file, so a few identical frames are enough. The PNG is decoded
by Pillow; Y4M itself is a one-line header and raw YUV 4:2:0 planes."""
import sys

from PIL import Image

WIDTH, HEIGHT, FRAMES = 640, 480, 10


def main(source: str, target: str) -> None:
    code = Image.open(source).convert("L")
    # Scale by a whole factor (sharp module edges) to fill most of the height.
    factor = max(1, (HEIGHT * 9 // 10) // max(code.size))
    code = code.resize((code.width * factor, code.height * factor), Image.NEAREST)
    if code.width > WIDTH or code.height > HEIGHT:
        code.thumbnail((WIDTH, HEIGHT), Image.NEAREST)
    frame = Image.new("L", (WIDTH, HEIGHT), 255)
    frame.paste(code, ((WIDTH - code.width) // 2, (HEIGHT - code.height) // 2))
    luma = frame.tobytes()
    chroma = bytes([128]) * (WIDTH // 2 * HEIGHT // 2)
    with open(target, "wb") as out:
        out.write(f"YUV4MPEG2 W{WIDTH} H{HEIGHT} F10:1 Ip A1:1 C420jpeg\n".encode())
        for _ in range(FRAMES):
            out.write(b"FRAME\n")
            out.write(luma)
            out.write(chroma)
            out.write(chroma)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: qr-video.py IN.png OUT.y4m")
    main(sys.argv[1], sys.argv[2])
