"""A second, deliberately plain computation of the pairing, for the tests.

It shares nothing with the C++ code but the curve's definition: points of the
twist are handled in affine coordinates over Fp2 = Fp[i]/(i^2+1), and the
target field is kept flat as Fp[w]/(w^12 - 6w^6 + 10), which is the tower
Fp2[v]/(v^3 - xi), xi = i + 3, Fp6[w]/(w^2 - v) written with i = w^6 - 3 and
v = w^2. The Frobenius map is plain exponentiation by p in the flat field, and
the final power is one exponentiation by (p^12 - 1)/n.

Usage: pairing_check.py A B
Prints, each on its own line as lowercase hex in the C++ encodings:
  the generator of G2, e(G, Ghat), e(A*G, B*Ghat).
"""

import sys

U = 6518589491078791937
P = 36 * U**4 + 36 * U**3 + 24 * U**2 + 6 * U + 1
N = 36 * U**4 + 36 * U**3 + 18 * U**2 + 6 * U + 1


# Fp2 as pairs (real, imaginary).
def f2(a, b=0):
    return (a % P, b % P)


def f2add(x, y):
    return ((x[0] + y[0]) % P, (x[1] + y[1]) % P)


def f2sub(x, y):
    return ((x[0] - y[0]) % P, (x[1] - y[1]) % P)


def f2mul(x, y):
    return ((x[0] * y[0] - x[1] * y[1]) % P, (x[0] * y[1] + x[1] * y[0]) % P)


def f2inv(x):
    norm = pow(x[0] * x[0] + x[1] * x[1], P - 2, P)
    return (x[0] * norm % P, -x[1] * norm % P)


def f2pow(x, e):
    r = (1, 0)
    while e:
        if e & 1:
            r = f2mul(r, x)
        x = f2mul(x, x)
        e >>= 1
    return r


def f2sqrt(a):
    """Some square root of a, by trying candidates (p = 3 mod 4)."""
    # a = (x + y i); sqrt via the norm: |a| = sqrt(x^2 + y^2) in Fp.
    x, y = a
    norm = pow((x * x + y * y) % P, (P + 1) // 4, P)
    for m in (norm, P - norm):
        re2 = (x + m) * pow(2, P - 2, P) % P
        re = pow(re2, (P + 1) // 4, P)
        if re * re % P != re2 or re == 0:
            continue
        im = y * pow(2 * re, P - 2, P) % P
        r = (re, im)
        if f2mul(r, r) == f2(x, y):
            return r
    raise ValueError("no square root")


XI = f2(3, 1)
B2 = f2mul(f2(3), f2inv(XI))  # twist: y^2 = x^3 + 3/xi


# Affine twist points; None is the point at infinity.
def tadd(a, b):
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0]:
        if f2add(a[1], b[1]) == (0, 0):
            return None
        lam = f2mul(f2mul(f2(3), f2mul(a[0], a[0])), f2inv(f2mul(f2(2), a[1])))
    else:
        lam = f2mul(f2sub(b[1], a[1]), f2inv(f2sub(b[0], a[0])))
    x = f2sub(f2sub(f2mul(lam, lam), a[0]), b[0])
    y = f2sub(f2mul(lam, f2sub(a[0], x)), a[1])
    return (x, y)


def tmul(pt, k):
    r = None
    while k:
        if k & 1:
            r = tadd(r, pt)
        pt = tadd(pt, pt)
        k >>= 1
    return r


def g1mul(pt, k):
    """k times a point of E(Fp): the twist's formulas do not involve b."""
    r = tmul((f2(pt[0]), f2(pt[1])), k)
    return None if r is None else (r[0][0], r[1][0])


# The flat field Fp[w]/(w^12 - 6 w^6 + 10): lists of 12 coefficients.
def fmul(a, b):
    t = [0] * 23
    for i, x in enumerate(a):
        if x:
            for j, y in enumerate(b):
                t[i + j] += x * y
    for k in range(22, 11, -1):  # w^12 = 6 w^6 - 10
        c = t[k]
        if c:
            t[k - 6] += 6 * c
            t[k - 12] -= 10 * c
    return [c % P for c in t[:12]]


def fpow(a, e):
    r = [1] + [0] * 11
    for bit in bin(e)[2:]:
        r = fmul(r, r)
        if bit == "1":
            r = fmul(r, a)
    return r


def embed(x):
    """An Fp2 element in the flat field: a + b i = (a - 3b) + b w^6."""
    f = [0] * 12
    f[0] = (x[0] - 3 * x[1]) % P
    f[6] = x[1]
    return f


def wpow(k):
    f = [0] * 12
    f[k] = 1
    return f


def unembed(f):
    assert all(c == 0 for k, c in enumerate(f) if k not in (0, 6)), "not in Fp2"
    return ((f[0] + 3 * f[6]) % P, f[6])


def fadd(a, b):
    return [(x + y) % P for x, y in zip(a, b)]


def fsub(a, b):
    return [(x - y) % P for x, y in zip(a, b)]


def line(t, lam, p):
    """The line of slope lam through the twist point t, untwisted by
    (x, y) -> (x w^2, y w^3), at the point p of E(Fp)."""
    xp, yp = p
    res = [0] * 12
    res[0] = yp
    res = fsub(res, fmul(embed(f2mul(lam, f2(xp))), wpow(1)))
    res = fadd(res, fmul(embed(f2sub(f2mul(lam, t[0]), t[1])), wpow(3)))
    return res


def slope(a, b):
    if a == b:
        return f2mul(f2mul(f2(3), f2mul(a[0], a[0])), f2inv(f2mul(f2(2), a[1])))
    return f2mul(f2sub(b[1], a[1]), f2inv(f2sub(b[0], a[0])))


def frobenius(q):
    """Untwist, raise both coordinates to p in the flat field, twist back."""
    x = fpow(fmul(embed(q[0]), wpow(2)), P)
    y = fpow(fmul(embed(q[1]), wpow(3)), P)
    # Dividing by w^2 and w^3: w^-1 = -(w^11 - 6 w^5) / 10.
    winv = [0] * 12
    inv10 = pow(10, P - 2, P)
    winv[11] = -inv10 % P
    winv[5] = 6 * inv10 % P
    assert fmul(winv, wpow(1)) == wpow(0)
    winv2 = fmul(winv, winv)
    return (unembed(fmul(x, winv2)), unembed(fmul(y, fmul(winv2, winv))))


def pairing(p, q):
    if p is None or q is None:
        return [1] + [0] * 11
    f = [1] + [0] * 11
    t = q
    s = 6 * U + 2
    for bit in bin(s)[3:]:
        f = fmul(fmul(f, f), line(t, slope(t, t), p))
        t = tadd(t, t)
        if bit == "1":
            f = fmul(f, line(t, slope(t, q), p))
            t = tadd(t, q)
    q1 = frobenius(q)
    q2 = frobenius(q1)
    q2 = (q2[0], f2sub(f2(0), q2[1]))
    f = fmul(f, line(t, slope(t, q1), p))
    t = tadd(t, q1)
    f = fmul(f, line(t, slope(t, q2), p))
    return fpow(f, (P**12 - 1) // N)


def enc(x):
    return "%064x" % x


def enc2(x):
    return enc(x[1]) + enc(x[0])


def enc_gt(f):
    # The tower's coefficient of w^k (k < 6) is x + y i with y = f[k+6] and
    # x = f[k] + 3 f[k+6]; the encoding goes from the highest tower degree
    # down: w^5, w^3, w^1 (the w part), then w^4, w^2, w^0.
    out = ""
    for k in (5, 3, 1, 4, 2, 0):
        out += enc2(((f[k] + 3 * f[k + 6]) % P, f[k + 6]))
    return out


def main():
    a, b = int(sys.argv[1]), int(sys.argv[2])
    assert (P**12 - 1) % N == 0 and all((P**k - 1) % N for k in range(1, 12))
    y = f2sqrt(f2add(f2(1), B2))
    y = min(y, f2sub(f2(0), y), key=enc2)
    ghat = tmul((f2(1), y), 2 * P - N)
    assert tmul(ghat, N) is None
    g = (1, P - 2)
    print(enc2(ghat[0]) + enc2(ghat[1]))
    print(enc_gt(pairing(g, ghat)))
    print(enc_gt(pairing(g1mul(g, a), tmul(ghat, b))))


if __name__ == "__main__":
    main()
