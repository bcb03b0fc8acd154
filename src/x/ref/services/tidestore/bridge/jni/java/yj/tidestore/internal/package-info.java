/**
 * The store library seen from Java: {@code System.loadLibrary("tidestore")} starts the store, and
 * the classes of this package call it through their native methods. A failed call throws {@link
 * yj.tidestore.internal.YError}.
 *
 * <p>Text crosses between Java and the store as standard UTF-8, both ways: what Java writes (a
 * character beyond the Basic Multilingual Plane as its one 4-byte form, U+0000 as one 0x00 byte)
 * is what a C host, a query or a peer reads, and what they write reaches Java as the characters
 * it means. Two cases cannot cross unchanged: an unpaired surrogate in a Java string is stored as
 * U+FFFD, and bytes of the store that are not UTF-8 (a key or name a C host or a peer wrote as
 * arbitrary bytes) reach Java with U+FFFD in place of each maximal ill-formed part (the longest
 * start of a well-formed sequence, or else one byte, as Unicode recommends). Such a string,
 * given back to the store, names other bytes: a key that Java must read and write back is best
 * kept to UTF-8 text.
 */
package yj.tidestore.internal;
