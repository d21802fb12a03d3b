"""The development web service of the Stelvik agent, by concern; the entry
point is devservice/stelvik_devservice.py."""
