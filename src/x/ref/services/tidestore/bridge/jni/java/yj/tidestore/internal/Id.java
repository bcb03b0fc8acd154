package yj.tidestore.internal;

/** The name of a database, collection or syncgroup: a blessing and a name. */
public final class Id {
  public String blessing;
  public String name;

  public Id() {}

  public Id(String blessing, String name) {
    this.blessing = blessing;
    this.name = name;
  }

  @Override
  public boolean equals(Object o) {
    if (!(o instanceof Id)) return false;
    Id other = (Id) o;
    return java.util.Objects.equals(blessing, other.blessing)
        && java.util.Objects.equals(name, other.name);
  }

  @Override
  public int hashCode() {
    return java.util.Objects.hash(blessing, name);
  }

  @Override
  public String toString() {
    return blessing + "," + name;
  }
}
