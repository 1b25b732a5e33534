"""A small data-processing program to profile: builds a corpus, counts words, and crunches numbers.

Usage: python examples/word_frequencies.py [N_SENTENCES]
"""

import collections
import random
import sys
import threading


WORDS = ("alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron pi rho "
         "sigma tau upsilon phi chi psi omega").split()


def make_corpus(n_sentences, seed=7):
    rng = random.Random(seed)
    return [" ".join(rng.choice(WORDS) for _ in range(rng.randint(5, 15))) for _ in range(n_sentences)]


def count_words(corpus):
    counts = collections.Counter()
    for sentence in corpus:
        counts.update(sentence.split())
    return counts


def build_index(corpus):
    index = collections.defaultdict(list)
    for i, sentence in enumerate(corpus):
        for word in set(sentence.split()):
            index[word].append(i)
    return index


def checksum(corpus, results, slot):
    total = 0
    for sentence in corpus:
        total = (total * 31 + len(sentence)) % 1_000_003
    results[slot] = total


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    corpus = make_corpus(n)
    counts = count_words(corpus)
    index = build_index(corpus)
    results = [0, 0]
    threads = [threading.Thread(target=checksum, args=(corpus, results, i)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    top = ", ".join(f"{w}={c}" for w, c in counts.most_common(3))
    print(f"{n} sentences, {len(index)} distinct words, top: {top}, checksum {results[0]}")


if __name__ == "__main__":
    main()
